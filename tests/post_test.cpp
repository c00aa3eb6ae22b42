// The post-processing core on plain records: rendering against a plain pixel-by-pixel
// evaluation and against its total, the contrast against a sorted copy; drift on simulated
// movies of a known drift (the residual rms is printed); linking on simulated blinking of
// known on-times (the fraction linked right is printed), its rules one by one, and the
// merged figures against plain sums.
#include "drift.h"
#include "link.h"
#include "render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double pi = 3.14159265358979323846;

// ---------------------------------------------------------------------------------------
// Rendering

struct Picture {
    int64_t rows, columns;
    std::vector<double> values;
    double at(int64_t r, int64_t c) const { return values[size_t(r + c * rows)]; }
    double total() const {
        double sum = 0.0;
        for (double v : values)
            sum += v;
        return sum;
    }
};

Picture render(const std::vector<double>& rows, const std::vector<double>& columns,
               const std::vector<double>& rowSigma, const std::vector<double>& columnSigma,
               double originRow, double originColumn, double pixel, int64_t height, int64_t width) {
    RenderProblem p{};
    p.count = int64_t(rows.size());
    p.rows = rows.data();
    p.columns = columns.data();
    p.rowSigma = rowSigma.empty() ? nullptr : rowSigma.data();
    p.columnSigma = columnSigma.empty() ? nullptr : columnSigma.data();
    p.origin[0] = originRow;
    p.origin[1] = originColumn;
    p.pixel = pixel;
    p.size[0] = height;
    p.size[1] = width;
    Picture out{height, width, std::vector<double>(size_t(height * width), -1.0)};
    renderImage(p, out.values.data());
    return out;
}

// The mass of a normal distribution (mean m, sd s) between a and b, with erf.
double mass(double m, double s, double a, double b) {
    return 0.5 *
           (std::erf((b - m) / (s * std::sqrt(2.0))) - std::erf((a - m) / (s * std::sqrt(2.0))));
}

// One localisation: every output pixel against the plain integral of its Gaussian over the
// pixel (the core spreads the 6e-7 beyond 5 sd over the rest), and the total against the
// plain mass inside the picture.
TEST(Render, SingleGaussianMatchesPlainIntegral) {
    struct Case {
        double row, column, rowSigma, columnSigma, pixel;
    };
    const Case cases[] = {
        {10.3, 12.71, 0.15, 0.25, 0.1}, // anisotropic, off-centre, 10 output px a camera px
        {10.0, 12.0, 0.02, 0.02, 0.1},  // narrower than an output pixel, on a pixel edge
        {9.55, 11.2, 1.3, 0.7, 0.5},    // wide, coarse pixels
        {10.5, 12.5, 0.3, 0.3, 1.0 / 10.8},
    };
    for (const Case& c : cases) {
        const double originRow = 4.5, originColumn = 5.5;
        const int64_t height = int64_t(12 / c.pixel), width = int64_t(14 / c.pixel);
        const Picture img = render({c.row}, {c.column}, {c.rowSigma}, {c.columnSigma}, originRow,
                                   originColumn, c.pixel, height, width);
        double worst = 0.0;
        for (int64_t col = 0; col < width; ++col)
            for (int64_t r = 0; r < height; ++r) {
                const double r0 = originRow + double(r) * c.pixel;
                const double c0 = originColumn + double(col) * c.pixel;
                const double plain = mass(c.row, c.rowSigma, r0, r0 + c.pixel) *
                                     mass(c.column, c.columnSigma, c0, c0 + c.pixel);
                worst = std::max(worst, std::abs(img.at(r, col) - plain));
            }
        EXPECT_LT(worst, 2e-6) << c.row << " " << c.column;
        EXPECT_NEAR(
            img.total(),
            mass(c.row, c.rowSigma, originRow, originRow + double(height) * c.pixel) *
                mass(c.column, c.columnSigma, originColumn, originColumn + double(width) * c.pixel),
            2e-6);
    }
}

// Many localisations inside the picture: the total is their number, whatever their blur
// (0 draws a point); NaN positions or blurs and localisations outside add nothing; one
// straddling the edge adds the part of it inside.
TEST(Render, TotalMassIsConserved) {
    std::mt19937_64 random(7);
    // 5 sd of the widest, 3 px, stays inside [0.5, 32.5)
    std::uniform_real_distribution<double> where(3.6, 29.4), sigma(0.01, 0.6);
    std::vector<double> rows, columns, rowSigma, columnSigma;
    for (int i = 0; i < 5000; ++i) {
        rows.push_back(where(random));
        columns.push_back(where(random));
        rowSigma.push_back(i % 100 == 0 ? 0.0 : sigma(random));
        columnSigma.push_back(sigma(random));
    }
    const Picture inside = render(rows, columns, rowSigma, columnSigma, 0.5, 0.5, 0.1, 320, 320);
    EXPECT_NEAR(inside.total(), 5000.0, 1e-8);

    // add: outside, NaN position, NaN blur, and one at the top edge (half of it inside)
    rows.insert(rows.end(), {-5.0, nan, 10.0, 0.5});
    columns.insert(columns.end(), {10.0, 10.0, 10.0, 16.0});
    rowSigma.insert(rowSigma.end(), {0.2, 0.2, nan, 0.3});
    columnSigma.insert(columnSigma.end(), {0.2, 0.2, 0.2, 0.3});
    const Picture more = render(rows, columns, rowSigma, columnSigma, 0.5, 0.5, 0.1, 320, 320);
    EXPECT_NEAR(more.total(), 5000.5, 1e-6);

    const Picture histogram = render(rows, columns, {}, {}, 0.5, 0.5, 0.1, 320, 320);
    // the blur is not read: the NaN one counts, and 0.5 is the first pixel's edge
    EXPECT_EQ(histogram.total(), 5002.0);
}

// The histogram against a plain binning, edges included: camera position x falls in output
// pixel floor((x - origin) / pixel); the far edge belongs to nothing.
TEST(Render, HistogramBinsAsPlainFloor) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> where(0.0, 12.0);
    std::vector<double> rows = {0.5, 10.5, 0.5, 5.0}, columns = {0.5, 0.5, 8.5, 8.4999};
    for (int i = 0; i < 2000; ++i) {
        rows.push_back(where(random));
        columns.push_back(where(random));
    }
    const double pixel = 0.25;
    const Picture img = render(rows, columns, {}, {}, 0.5, 0.5, pixel, 40, 32);
    std::vector<double> plain(40 * 32, 0.0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const double r = std::floor((rows[i] - 0.5) / pixel),
                     c = std::floor((columns[i] - 0.5) / pixel);
        if (r >= 0 && r < 40 && c >= 0 && c < 32)
            plain[size_t(r + 40 * c)] += 1.0;
    }
    EXPECT_EQ(img.values, plain);
}

// Contrast limits against a sorted copy of the values > 0, interpolated; the colours pick
// the map's entry by rounded level.
TEST(Render, ContrastAndColours) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> value(0.0, 50.0);
    std::vector<double> image(1001, 0.0);
    for (size_t i = 0; i < image.size(); i += 2)
        image[i] = value(random);
    image[1] = nan;
    std::vector<double> sorted;
    for (double v : image)
        if (v > 0.0)
            sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    const double percents[][2] = {{0.0, 100.0}, {5.0, 99.5}, {50.0, 50.0}, {12.3, 87.6}};
    for (const auto& p : percents) {
        double limits[2];
        contrastLimits(image.data(), int64_t(image.size()), p[0], p[1], limits);
        for (int k = 0; k < 2; ++k) {
            const double at = double(sorted.size() - 1) * p[k] / 100.0;
            const size_t below = size_t(at);
            const size_t above = std::min(below + 1, sorted.size() - 1);
            EXPECT_DOUBLE_EQ(limits[k], sorted[below] +
                                            (at - double(below)) * (sorted[above] - sorted[below]));
        }
    }
    double none[2] = {-1.0, -1.0};
    const std::vector<double> empty(10, 0.0);
    contrastLimits(empty.data(), 10, 0.0, 99.0, none);
    EXPECT_EQ(none[0], 0.0);
    EXPECT_EQ(none[1], 0.0);

    // a 3-entry map: black, (0.5, 0.2, 1), white
    const double map[9] = {0.0, 0.5, 1.0, 0.0, 0.2, 1.0, 0.0, 1.0, 1.0};
    const double values[6] = {-1.0, 2.0, 2.9, 3.1, 4.0, nan};
    const double limits[2] = {2.0, 4.0};
    uint8_t picture[18];
    colourImage(values, 6, limits, map, 3, picture);
    // levels (x 2 entries): 0, 0, 0.9, 1.1, 2, NaN -> entries 0, 0, 1, 1, 2, 0
    const uint8_t red[6] = {0, 0, 128, 128, 255, 0}, green[6] = {0, 0, 51, 51, 255, 0},
                  blue[6] = {0, 0, 255, 255, 255, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(picture[i], red[i]) << i;
        EXPECT_EQ(picture[i + 6], green[i]) << i;
        EXPECT_EQ(picture[i + 12], blue[i]) << i;
    }
}

// ---------------------------------------------------------------------------------------
// Drift

struct Movie {
    int64_t numFrames;
    int dims;
    std::vector<double> frame, position; // position: K x D, column-major
    std::vector<double> truth;           // numFrames x D: displacement from frame 1
};

// Emitters standing still at random places, each on in a fraction of the frames, seen with
// precision 0.05-0.15 px, all displaced by drift(t), t = (f - 1) / (F - 1) in [0, 1].
template <class Drift>
Movie simulate(int dims, int64_t numFrames, int emitters, double on, const double size[3],
               Drift drift, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> place;
    for (int e = 0; e < emitters; ++e)
        for (int d = 0; d < dims; ++d)
            place.push_back(4.0 + (size[d] - 8.0) * unit(random));
    Movie m{numFrames, dims, {}, {}, std::vector<double>(size_t(numFrames * dims))};
    std::vector<std::vector<double>> columns(static_cast<size_t>(dims));
    for (int64_t f = 1; f <= numFrames; ++f) {
        double shift[3] = {};
        drift(double(f - 1) / double(numFrames - 1), shift);
        for (int d = 0; d < dims; ++d)
            m.truth[size_t(f - 1 + d * numFrames)] = shift[d];
        for (int e = 0; e < emitters; ++e) {
            if (!(unit(random) < on))
                continue;
            m.frame.push_back(double(f));
            for (int d = 0; d < dims; ++d)
                columns[size_t(d)].push_back(place[size_t(e * dims + d)] + shift[d] +
                                             (0.05 + 0.1 * unit(random)) * normal(random));
        }
    }
    for (int d = 0; d < dims; ++d)
        m.position.insert(m.position.end(), columns[size_t(d)].begin(), columns[size_t(d)].end());
    return m;
}

DriftProblem driftProblem(const Movie& m, const double size[3], int32_t segments) {
    DriftProblem p{};
    p.count = int64_t(m.frame.size());
    p.dims = m.dims;
    p.frame = m.frame.data();
    p.position = m.position.data();
    p.numFrames = m.numFrames;
    for (int d = 0; d < 3; ++d)
        p.frameSize[d] = size[d];
    p.segments = segments;
    p.bin = 0.5;
    p.maxDrift = 10.0;
    p.maxError = 0.2;
    return p;
}

// rms over frames of the estimated drift minus the truth, per dimension.
std::vector<double> residualRms(const Movie& m, const std::vector<double>& drift) {
    std::vector<double> rms(size_t(m.dims), 0.0);
    for (int d = 0; d < m.dims; ++d) {
        for (int64_t f = 0; f < m.numFrames; ++f) {
            const double e =
                drift[size_t(f + d * m.numFrames)] - m.truth[size_t(f + d * m.numFrames)];
            rms[size_t(d)] += e * e;
        }
        rms[size_t(d)] = std::sqrt(rms[size_t(d)] / double(m.numFrames));
    }
    return rms;
}

// A linear drift of 1.2 and -0.8 px plus a slow oscillation, over 2000 frames of 40,000
// localisations: the residual rms stays within 0.02 px on both axes, with 20 segments and
// with 10; frame 1's drift is 0, and each segment's displacement is the curve's at its
// mean frame.
TEST(Drift, LinearPlusOscillationRecovered) {
    const double size[3] = {128, 128, 1};
    const Movie m = simulate(
        2, 2000, 400, 0.05, size,
        [](double t, double* s) {
            s[0] = 1.2 * t + 0.3 * std::sin(2.0 * pi * t);
            s[1] = -0.8 * t + 0.25 * (1.0 - std::cos(pi * t));
        },
        1);
    for (int32_t segments : {20, 10}) {
        std::vector<double> drift(size_t(2 * m.numFrames)),
            segmentFrame(static_cast<size_t>(segments)), segmentDrift(size_t(2 * segments));
        DriftResults r{drift.data(), segmentFrame.data(), segmentDrift.data(), 0, 0};
        ASSERT_EQ(estimateDrift(driftProblem(m, size, segments), r), driftOk);
        const std::vector<double> rms = residualRms(m, drift);
        std::printf("drift, %d segments: residual rms %.4f px (rows), %.4f px (columns); %d pairs, "
                    "%d left out\n",
                    segments, rms[0], rms[1], r.pairs, r.rejected);
        EXPECT_LE(rms[0], 0.02);
        EXPECT_LE(rms[1], 0.02);
        EXPECT_EQ(drift[0], 0.0);
        EXPECT_EQ(drift[size_t(m.numFrames)], 0.0);
        EXPECT_EQ(r.pairs + r.rejected, segments * (segments - 1) / 2);
        for (int32_t s = 0; s < segments; ++s) {
            const double first = std::floor(double(s) * 2000.0 / segments) + 1;
            const double last = std::floor(double(s + 1) * 2000.0 / segments);
            EXPECT_GT(segmentFrame[size_t(s)], first);
            EXPECT_LT(segmentFrame[size_t(s)], last);
        }
    }
}

// In 3-D the planes drift too: rows and columns from images over them, planes from images
// over rows and planes. And a table without drift gives a flat curve.
TEST(Drift, PlanesAndStillness) {
    const double size[3] = {64, 64, 24};
    const Movie m = simulate(
        3, 1000, 300, 0.05, size,
        [](double t, double* s) {
            s[0] = 0.6 * t;
            s[1] = 0.4 * std::sin(pi * t);
            s[2] = -1.0 * t;
        },
        5);
    std::vector<double> drift(size_t(3 * m.numFrames));
    DriftResults r{drift.data(), nullptr, nullptr, 0, 0};
    ASSERT_EQ(estimateDrift(driftProblem(m, size, 10), r), driftOk);
    const std::vector<double> rms = residualRms(m, drift);
    std::printf("drift in 3-D: residual rms %.4f, %.4f, %.4f px\n", rms[0], rms[1], rms[2]);
    for (double e : rms)
        EXPECT_LE(e, 0.02);

    const Movie still = simulate(
        2, 500, 400, 0.1, size, [](double, double* s) { s[0] = s[1] = 0.0; }, 9);
    std::vector<double> none(size_t(2 * still.numFrames));
    DriftResults rs{none.data(), nullptr, nullptr, 0, 0};
    ASSERT_EQ(estimateDrift(driftProblem(still, size, 8), rs), driftOk);
    const std::vector<double> stillRms = residualRms(still, none);
    std::printf("no drift: rms %.4f, %.4f px\n", stillRms[0], stillRms[1]);
    for (double e : stillRms)
        EXPECT_LE(e, 0.02);
}

// A search wider than the frame (MaxDrift 20 px over a 12 px frame): the shifts searched
// still fit the padded images once each, and a drift of 0.8 px is found.
TEST(Drift, SearchWiderThanTheFrame) {
    const double size[3] = {12, 12, 1};
    const Movie m = simulate(
        2, 400, 6, 0.5, size,
        [](double t, double* s) {
            s[0] = 0.8 * t;
            s[1] = -0.4 * t;
        },
        4);
    std::vector<double> drift(size_t(2 * m.numFrames));
    DriftResults r{drift.data(), nullptr, nullptr, 0, 0};
    DriftProblem p = driftProblem(m, size, 4);
    p.maxDrift = 20.0;
    ASSERT_EQ(estimateDrift(p, r), driftOk);
    const std::vector<double> rms = residualRms(m, drift);
    std::printf("search wider than the frame: residual rms %.4f, %.4f px\n", rms[0], rms[1]);
    EXPECT_LE(rms[0], 0.03);
    EXPECT_LE(rms[1], 0.03);
}

// Refusals: localisations in one segment only; a drift beyond MaxDrift between every pair
// (no peak inside the search leaves the segments unjoined); images too large.
TEST(Drift, Faults) {
    const double size[3] = {64, 64, 1};
    const Movie m = simulate(
        2, 400, 100, 0.1, size,
        [](double t, double* s) {
            s[0] = 6.0 * t;
            s[1] = 0.0;
        },
        2);
    std::vector<double> drift(size_t(2 * m.numFrames));
    DriftResults r{drift.data(), nullptr, nullptr, 0, 0};

    DriftProblem early = driftProblem(m, size, 4);
    early.count =
        int64_t(std::count_if(m.frame.begin(), m.frame.end(), [](double f) { return f <= 100; }));
    std::vector<double> earlyPosition(m.position.begin(), m.position.begin() + early.count);
    earlyPosition.insert(earlyPosition.end(), m.position.begin() + int64_t(m.frame.size()),
                         m.position.begin() + int64_t(m.frame.size()) + early.count);
    early.position = earlyPosition.data();
    EXPECT_EQ(estimateDrift(early, r), driftTooFewSegments);

    DriftProblem tight = driftProblem(m, size, 4); // segments 1.5 px apart and more
    tight.maxDrift = 1.0;
    EXPECT_EQ(estimateDrift(tight, r), driftNotConnected);
    tight.maxDrift = 10.0;
    EXPECT_EQ(estimateDrift(tight, r), driftOk);
    EXPECT_NEAR(drift[size_t(m.numFrames - 1)], 6.0, 0.05);

    DriftProblem huge = driftProblem(m, size, 4);
    huge.frameSize[0] = 1e9;
    EXPECT_EQ(estimateDrift(huge, r), driftImageTooLarge);
}

// ---------------------------------------------------------------------------------------
// Linking

struct Linked {
    std::vector<int64_t> molecule;
    int64_t numMolecules;
    std::vector<double> position, positionStderr, firstFrame, length, count, photons, photonsStderr;
};

Linked link(const std::vector<double>& frame, const std::vector<double>& position,
            const std::vector<double>& stderrs, int dims, double maxDistance, int64_t maxDark,
            const std::vector<double>& photons = {},
            const std::vector<double>& photonsStderr = {}) {
    LinkProblem p{};
    p.count = int64_t(frame.size());
    p.dims = dims;
    p.frame = frame.data();
    p.position = position.data();
    p.positionStderr = stderrs.data();
    p.photons = photons.empty() ? nullptr : photons.data();
    p.photonsStderr = photonsStderr.empty() ? nullptr : photonsStderr.data();
    p.maxDistance = maxDistance;
    p.maxDark = maxDark;
    Linked out;
    out.molecule.resize(frame.size());
    LinkResults r{};
    r.molecule = out.molecule.data();
    EXPECT_EQ(linkLocalisations(p, r), linkOk);
    out.numMolecules = r.numMolecules;
    const size_t m = size_t(r.numMolecules);
    out.position.resize(m * size_t(dims));
    out.positionStderr.resize(m * size_t(dims));
    out.firstFrame.resize(m);
    out.length.resize(m);
    out.count.resize(m);
    out.photons.resize(m);
    out.photonsStderr.resize(m);
    r.position = out.position.data();
    r.positionStderr = out.positionStderr.data();
    r.firstFrame = out.firstFrame.data();
    r.length = out.length.data();
    r.count = out.count.data();
    r.photons = p.photons ? out.photons.data() : nullptr;
    r.photonsStderr = p.photonsStderr ? out.photonsStderr.data() : nullptr;
    mergeMolecules(p, r);
    return out;
}

// Blinking emitters of known on-times: 250 emitters over 48 x 48 px, each switching on a few
// times over 600 frames for bursts of geometric length (mean 4 frames) in which a single
// frame is missed now and then (within MaxDark = 1), seen with 0.05-0.2 px precision.
// A burst is linked right when its localisations, and no others, make one molecule.
TEST(Link, SimulatedBlinking) {
    std::mt19937_64 random(28);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int emitters = 250;
    const double frames = 600;
    std::vector<double> frame, rows, columns, rowErr, columnErr;
    std::vector<int> burstOf;
    int bursts = 0;
    for (int e = 0; e < emitters; ++e) {
        const double row = 2.0 + 44.0 * unit(random), column = 2.0 + 44.0 * unit(random);
        double f = 1.0 + std::floor(150.0 * unit(random));
        while (f <= frames) {
            const int length = 1 + int(std::floor(std::log(unit(random)) / std::log(0.75)));
            bool missed = false;
            for (int k = 0; k < length && f <= frames; ++k, ++f) {
                // a missed frame inside a burst, never two in a row, never its first
                if (k > 0 && !missed && unit(random) < 0.1) {
                    missed = true;
                    continue;
                }
                missed = false;
                const double sr = 0.05 + 0.15 * unit(random), sc = 0.05 + 0.15 * unit(random);
                frame.push_back(f);
                rows.push_back(row + sr * normal(random));
                columns.push_back(column + sc * normal(random));
                rowErr.push_back(sr);
                columnErr.push_back(sc);
                burstOf.push_back(bursts);
            }
            ++bursts;
            f += 3.0 + std::floor(200.0 * unit(random)); // off for at least 3 frames
        }
    }
    // as spotlocalize gives them: by frame
    std::vector<size_t> order(frame.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return frame[a] < frame[b]; });
    std::vector<double> fs, position, stderrs;
    std::vector<int> truth;
    for (size_t i : order) {
        fs.push_back(frame[i]);
        truth.push_back(burstOf[i]);
    }
    for (const auto* column : {&rows, &columns})
        for (size_t i : order)
            position.push_back((*column)[i]);
    for (const auto* column : {&rowErr, &columnErr})
        for (size_t i : order)
            stderrs.push_back((*column)[i]);

    const Linked linked = link(fs, position, stderrs, 2, nan, 1);
    std::map<int, std::set<int64_t>> moleculesOfBurst;
    std::map<int64_t, std::set<int>> burstsOfMolecule;
    for (size_t i = 0; i < fs.size(); ++i) {
        moleculesOfBurst[truth[i]].insert(linked.molecule[i]);
        burstsOfMolecule[linked.molecule[i]].insert(truth[i]);
    }
    int right = 0;
    for (const auto& entry : moleculesOfBurst)
        right += entry.second.size() == 1 && burstsOfMolecule[*entry.second.begin()].size() == 1;
    const double fraction = double(right) / double(moleculesOfBurst.size());
    std::printf("linking: %d of %zu bursts (%.3f) linked right; %lld molecules from %zu "
                "localisations\n",
                right, moleculesOfBurst.size(), fraction, (long long)linked.numMolecules,
                fs.size());
    EXPECT_GE(fraction, 0.95);
    EXPECT_GE(moleculesOfBurst.size(), 800u);

    // Without dark frames allowed, every missed frame splits its burst.
    const Linked strict = link(fs, position, stderrs, 2, nan, 0);
    EXPECT_GT(strict.numMolecules, linked.numMolecules + 100);
}

// The rules on small tables: gaps up to MaxDark join, one more does not; MaxDistance
// against the distance to the molecule's mean; closest pairs first; not finite values
// alone; the table's order does not matter.
TEST(Link, Rules) {
    struct Case {
        const char* what;
        std::vector<double> frame, rows, columns;
        double maxDistance;
        int64_t maxDark;
        std::vector<int64_t> molecule;
    };
    const double s = 0.1;
    const Case cases[] = {
        {"gap of 2 dark frames, MaxDark 2", {1, 4}, {5, 5.05}, {5, 5}, nan, 2, {0, 0}},
        {"gap of 2 dark frames, MaxDark 1", {1, 4}, {5, 5.05}, {5, 5}, nan, 1, {0, 1}},
        {"same frame twice: two molecules", {1, 1}, {5, 5.01}, {5, 5}, nan, 5, {0, 1}},
        {"0.5 px, own distance (0.25 / 0.02 < 13.82)", {1, 2}, {5, 5.5}, {5, 5}, nan, 1, {0, 0}},
        {"0.6 px, own distance (0.36 / 0.02 > 13.82)", {1, 2}, {5, 5.6}, {5, 5}, nan, 1, {0, 1}},
        {"0.5 px, MaxDistance 0.6", {1, 2}, {5, 5.5}, {5, 5}, 0.6, 1, {0, 0}},
        {"0.5 px, MaxDistance 0.4", {1, 2}, {5, 5.5}, {5, 5}, 0.4, 1, {0, 1}},
        {"distance to the mean, not the last",
         {1, 2, 3},
         {5, 5.35, 5.7},
         {5, 5, 5},
         0.4,
         1,
         {0, 0, 1}},
        {"closest pair first, not the first localisation's nearest",
         {1, 1, 2, 2},
         {5, 6, 5.45, 4.9},
         {5, 5, 5, 5},
         0.8,
         1,
         {0, 1, 1, 0}},
        {"NaN position alone", {1, 2, 3}, {5, nan, 5}, {5, 5, 5}, nan, 1, {0, 1, 0}},
        {"table not by frame", {3, 1, 2, 1}, {5, 5, 5, 9}, {5, 5, 5, 9}, nan, 0, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<double> position(c.rows);
        position.insert(position.end(), c.columns.begin(), c.columns.end());
        const std::vector<double> stderrs(position.size(), s);
        const Linked l = link(c.frame, position, stderrs, 2, c.maxDistance, c.maxDark);
        EXPECT_EQ(l.molecule, c.molecule) << c.what;
    }
}

// Merged figures against plain sums: three localisations of one molecule (a dark frame
// between two), one alone; D = 3.
TEST(Link, MergedFigures) {
    const std::vector<double> frame = {2, 3, 5, 3};
    const std::vector<double> position = {10.0, 10.1, 9.95, 20.0, // rows
                                          4.0,  4.05, 3.9,  1.0,  // columns
                                          2.0,  2.2,  2.1,  3.0}; // planes
    const std::vector<double> stderrs = {0.1, 0.2, 0.1, 0.3, 0.1, 0.1,
                                         0.2, 0.3, 0.4, 0.3, 0.5, 0.6};
    const std::vector<double> photons = {1000, 1500, 800, 300}, photonsErr = {30, 40, 25, 20};
    const Linked l = link(frame, position, stderrs, 3, 0.5, 1, photons, photonsErr);
    ASSERT_EQ(l.numMolecules, 2);
    EXPECT_EQ(l.molecule, (std::vector<int64_t>{0, 0, 0, 1}));
    for (int d = 0; d < 3; ++d) {
        double w = 0.0, wx = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double si = stderrs[size_t(i + 4 * d)];
            w += 1.0 / (si * si);
            wx += position[size_t(i + 4 * d)] / (si * si);
        }
        EXPECT_NEAR(l.position[size_t(2 * d)], wx / w, 1e-12);
        EXPECT_NEAR(l.positionStderr[size_t(2 * d)], 1.0 / std::sqrt(w), 1e-12);
        EXPECT_EQ(l.position[size_t(2 * d + 1)], position[size_t(3 + 4 * d)]);
        EXPECT_EQ(l.positionStderr[size_t(2 * d + 1)], stderrs[size_t(3 + 4 * d)]);
    }
    EXPECT_EQ(l.firstFrame, (std::vector<double>{2, 3}));
    EXPECT_EQ(l.length, (std::vector<double>{4, 1}));
    EXPECT_EQ(l.count, (std::vector<double>{3, 1}));
    EXPECT_EQ(l.photons, (std::vector<double>{3300, 300}));
    EXPECT_NEAR(l.photonsStderr[0], std::sqrt(30.0 * 30 + 40 * 40 + 25 * 25), 1e-12);
}

} // namespace
