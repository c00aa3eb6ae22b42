// Redundant cross-correlation: segment images, their spectra, all pairs, least squares,
// a spline over frames.
#include "drift.h"
#include "render.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

namespace {

using Complex = std::complex<double>;
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const int64_t maxImagePixels = int64_t(1) << 26;

// The smallest multiple of 4 at least n whose only prime factors are 2, 3 and 5: sizes
// the FFT handles fast, and its real transforms take their short route.
int64_t fftSize(int64_t n) {
    for (int64_t m = std::max<int64_t>(4, (n + 3) / 4 * 4);; m += 4) {
        int64_t rest = m;
        for (int64_t p : {2, 3, 5})
            while (rest % p == 0)
                rest /= p;
        if (rest == 1)
            return m;
    }
}

// A 2-D real FFT of an n0 x n1 column-major image, half spectrum along dimension 0:
// h = n0 / 2 + 1 rows by n1 columns, column-major. Unscaled both ways.
class Transform2 {
  public:
    Transform2(int64_t n0, int64_t n1) : n0_(n0), n1_(n1), h_(n0 / 2 + 1) {
        fft_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        fft_.SetFlag(Eigen::FFT<double>::Unscaled);
        line_.resize(size_t(std::max(n0, n1)));
        out_.resize(size_t(std::max(n0, n1)));
    }
    int64_t halfRows() const { return h_; }

    void forward(const double* image, Complex* spectrum) {
        for (int64_t c = 0; c < n1_; ++c)
            fft_.fwd(spectrum + c * h_, image + c * n0_, n0_);
        for (int64_t r = 0; r < h_; ++r) {
            for (int64_t c = 0; c < n1_; ++c)
                line_[size_t(c)] = spectrum[r + c * h_];
            fft_.fwd(out_.data(), line_.data(), n1_);
            for (int64_t c = 0; c < n1_; ++c)
                spectrum[r + c * h_] = out_[size_t(c)];
        }
    }

    // The image's columns listed in `columns` (each n0 values, into image + k * n0 for the
    // k-th listed); spectrum is used as scratch.
    void inverseColumns(Complex* spectrum, const std::vector<int64_t>& columns, double* image) {
        for (int64_t r = 0; r < h_; ++r) {
            for (int64_t c = 0; c < n1_; ++c)
                line_[size_t(c)] = spectrum[r + c * h_];
            fft_.inv(out_.data(), line_.data(), n1_);
            for (int64_t c = 0; c < n1_; ++c)
                spectrum[r + c * h_] = out_[size_t(c)];
        }
        for (size_t k = 0; k < columns.size(); ++k)
            fft_.inv(image + int64_t(k) * n0_, spectrum + columns[k] * h_, n0_);
    }

  private:
    Eigen::FFT<double> fft_;
    int64_t n0_, n1_, h_;
    std::vector<Complex> line_, out_;
};

// Where the peak of three values lies, relative to the middle one (the highest), in
// (-0.5, 0.5): a Gaussian through them, or a parabola when one is not > 0.
double subBin(double below, double middle, double above) {
    double offset = 0.0;
    if (below > 0.0 && middle > 0.0 && above > 0.0) {
        const double lb = std::log(below), lm = std::log(middle), la = std::log(above);
        const double curvature = lb - 2.0 * lm + la;
        if (curvature < 0.0)
            offset = 0.5 * (lb - la) / curvature;
    } else {
        const double curvature = below - 2.0 * middle + above;
        if (curvature < 0.0)
            offset = 0.5 * (below - above) / curvature;
    }
    return std::max(-0.5, std::min(0.5, offset));
}

struct Pair {
    int32_t i, j;
    double shift[2]; // of segment j against segment i, camera px, along the view's two axes
    bool used;
};

// Union-find over the segments: whether the used pairs join every segment of `present`.
bool joined(const std::vector<Pair>& pairs, const std::vector<int32_t>& present, int32_t segments) {
    std::vector<int32_t> parent(static_cast<size_t>(segments));
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](int32_t s) {
        while (parent[size_t(s)] != s)
            s = parent[size_t(s)] = parent[size_t(parent[size_t(s)])];
        return s;
    };
    for (const Pair& p : pairs)
        if (p.used)
            parent[size_t(root(p.i))] = root(p.j);
    for (int32_t s : present)
        if (root(s) != root(present[0]))
            return false;
    return true;
}

// Least squares over the used pairs: the displacement of each present segment (the first
// one held at 0) along axis a of the view.
void solve(const std::vector<Pair>& pairs, const std::vector<int32_t>& present, int32_t segments,
           int a, std::vector<double>& displacement) {
    std::vector<int32_t> index(size_t(segments), -1);
    for (size_t k = 0; k < present.size(); ++k)
        index[size_t(present[k])] = int32_t(k);
    const Eigen::Index n = Eigen::Index(present.size()) - 1;
    Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd right = Eigen::VectorXd::Zero(n);
    for (const Pair& p : pairs) {
        if (!p.used)
            continue;
        const Eigen::Index i = index[size_t(p.i)] - 1, j = index[size_t(p.j)] - 1;
        // shift = d_j - d_i
        if (j >= 0) {
            normal(j, j) += 1.0;
            right(j) += p.shift[a];
        }
        if (i >= 0) {
            normal(i, i) += 1.0;
            right(i) -= p.shift[a];
        }
        if (i >= 0 && j >= 0) {
            normal(i, j) -= 1.0;
            normal(j, i) -= 1.0;
        }
    }
    const Eigen::VectorXd d = normal.ldlt().solve(right);
    displacement.assign(size_t(segments), notANumber);
    displacement[size_t(present[0])] = 0.0;
    for (Eigen::Index k = 0; k < n; ++k)
        displacement[size_t(present[size_t(k + 1)])] = d(k);
}

struct Segments {
    int32_t count;
    std::vector<std::vector<int64_t>> members; // localisations of each segment
    std::vector<double> meanFrame;
    std::vector<int32_t> present; // segments holding any localisation
};

// One view: the segments' displacements along the dimensions axes[0] and axes[1].
int32_t viewDisplacements(const DriftProblem& problem, const Segments& segments, const int axes[2],
                          std::vector<double> displacement[2], int32_t& numPairs,
                          int32_t& numRejected) {
    const double bin = problem.bin;
    int64_t size[2], padded[2];
    const int64_t reach = int64_t(std::ceil(problem.maxDrift / bin)) + 1;
    for (int a = 0; a < 2; ++a) {
        const double bins = std::ceil(problem.frameSize[axes[a]] / bin);
        if (!(bins <= double(maxImagePixels)))
            return driftImageTooLarge;
        size[a] = std::max<int64_t>(1, int64_t(bins));
        // shifts up to reach do not wrap, and the 2 reach + 1 of them are distinct
        padded[a] = fftSize(std::max(size[a] + reach + 1, 2 * reach + 2));
    }
    if (double(padded[0]) * double(padded[1]) > double(maxImagePixels))
        return driftImageTooLarge;

    Transform2 transform(padded[0], padded[1]);
    const int64_t h = transform.halfRows();
    const int64_t spectrumSize = h * padded[1];
    const int32_t numSegments = segments.count;
    std::vector<Complex> spectra(size_t(spectrumSize) * segments.present.size());
    std::vector<double> image(size_t(padded[0] * padded[1]));
    std::vector<double> rows, columns, sigma;
    for (size_t k = 0; k < segments.present.size(); ++k) {
        const std::vector<int64_t>& members = segments.members[size_t(segments.present[k])];
        rows.clear();
        columns.clear();
        for (int64_t i : members) {
            rows.push_back(problem.position[i + axes[0] * problem.count]);
            columns.push_back(problem.position[i + axes[1] * problem.count]);
        }
        sigma.assign(rows.size(), bin);
        RenderProblem render{};
        render.count = int64_t(rows.size());
        render.rows = rows.data();
        render.columns = columns.data();
        render.rowSigma = sigma.data();
        render.columnSigma = sigma.data();
        render.origin[0] = render.origin[1] = 0.5;
        render.pixel = bin;
        render.size[0] = padded[0];
        render.size[1] = padded[1];
        // Drawn on the padded grid, then everything past the frame cleared: localisations
        // outside it are left out, and the padding stays empty.
        renderImage(render, image.data());
        for (int64_t c = 0; c < padded[1]; ++c)
            for (int64_t r = 0; r < padded[0]; ++r)
                if (r >= size[0] || c >= size[1])
                    image[size_t(r + c * padded[0])] = 0.0;
        transform.forward(image.data(), spectra.data() + int64_t(k) * spectrumSize);
    }

    // Correlation values at shifts -reach..reach along each axis.
    const int64_t width = 2 * reach + 1;
    std::vector<int64_t> wanted;
    for (int64_t s = -reach; s <= reach; ++s)
        wanted.push_back((s + padded[1]) % padded[1]);
    std::vector<Complex> product(static_cast<size_t>(spectrumSize));
    std::vector<double> correlation(size_t(padded[0] * width));
    std::vector<Pair> pairs;
    for (size_t a = 0; a < segments.present.size(); ++a)
        for (size_t b = a + 1; b < segments.present.size(); ++b) {
            const Complex* fi = spectra.data() + int64_t(a) * spectrumSize;
            const Complex* fj = spectra.data() + int64_t(b) * spectrumSize;
            for (int64_t k = 0; k < spectrumSize; ++k)
                product[size_t(k)] = std::conj(fi[k]) * fj[k];
            transform.inverseColumns(product.data(), wanted, correlation.data());
            auto value = [&](int64_t sr, int64_t sc) {
                return correlation[size_t((sr + padded[0]) % padded[0] + (sc + reach) * padded[0])];
            };
            int64_t bestRow = 0, bestColumn = 0;
            double best = -std::numeric_limits<double>::infinity();
            for (int64_t sc = -reach; sc <= reach; ++sc)
                for (int64_t sr = -reach; sr <= reach; ++sr)
                    if (value(sr, sc) > best) {
                        best = value(sr, sc);
                        bestRow = sr;
                        bestColumn = sc;
                    }
            Pair pair{segments.present[a], segments.present[b], {0.0, 0.0}, true};
            if (std::abs(bestRow) >= reach || std::abs(bestColumn) >= reach || !(best > 0.0)) {
                pair.used = false; // no peak inside the search
            } else {
                pair.shift[0] = (double(bestRow) + subBin(value(bestRow - 1, bestColumn), best,
                                                          value(bestRow + 1, bestColumn))) *
                                bin;
                pair.shift[1] = (double(bestColumn) + subBin(value(bestRow, bestColumn - 1), best,
                                                             value(bestRow, bestColumn + 1))) *
                                bin;
            }
            pairs.push_back(pair);
        }

    if (!joined(pairs, segments.present, numSegments))
        return driftNotConnected;
    for (int a = 0; a < 2; ++a)
        solve(pairs, segments.present, numSegments, a, displacement[a]);
    // Pairs that miss the solution by more than maxError are left out, unless the rest
    // would not join every segment.
    std::vector<Pair> kept = pairs;
    bool dropped = false;
    for (Pair& p : kept) {
        if (!p.used)
            continue;
        const double e0 =
            p.shift[0] - (displacement[0][size_t(p.j)] - displacement[0][size_t(p.i)]);
        const double e1 =
            p.shift[1] - (displacement[1][size_t(p.j)] - displacement[1][size_t(p.i)]);
        if (!(std::sqrt(e0 * e0 + e1 * e1) <= problem.maxError)) {
            p.used = false;
            dropped = true;
        }
    }
    if (dropped && joined(kept, segments.present, numSegments)) {
        pairs = kept;
        for (int a = 0; a < 2; ++a)
            solve(pairs, segments.present, numSegments, a, displacement[a]);
    }
    numPairs = 0;
    for (const Pair& p : pairs)
        numPairs += p.used ? 1 : 0;
    numRejected = int32_t(pairs.size()) - numPairs;
    return driftOk;
}

// A natural cubic spline through (t_k, y_k), t increasing, n >= 2, evaluated at
// 1..numFrames; straight past the ends along the end slopes.
void spline(const std::vector<double>& t, const std::vector<double>& y, int64_t numFrames,
            double* out) {
    const size_t n = t.size();
    std::vector<double> m(n, 0.0); // second derivatives, 0 at the ends
    if (n > 2) {
        // Tridiagonal system for m_1..m_{n-2}, by elimination from the top.
        std::vector<double> diag(n), upper(n), rhs(n);
        for (size_t k = 1; k + 1 < n; ++k) {
            const double h0 = t[k] - t[k - 1], h1 = t[k + 1] - t[k];
            diag[k] = (h0 + h1) / 3.0;
            upper[k] = h1 / 6.0;
            rhs[k] = (y[k + 1] - y[k]) / h1 - (y[k] - y[k - 1]) / h0;
            if (k > 1) {
                const double lower = h0 / 6.0;
                const double factor = lower / diag[k - 1];
                diag[k] -= factor * upper[k - 1];
                rhs[k] -= factor * rhs[k - 1];
            }
        }
        for (size_t k = n - 2; k >= 1; --k) {
            m[k] = (rhs[k] - (k + 2 < n ? upper[k] * m[k + 1] : 0.0)) / diag[k];
            if (k == 1)
                break;
        }
    }
    const double h0 = t[1] - t[0], hn = t[n - 1] - t[n - 2];
    const double slope0 = (y[1] - y[0]) / h0 - h0 * (2.0 * m[0] + m[1]) / 6.0;
    const double slopeN = (y[n - 1] - y[n - 2]) / hn + hn * (m[n - 2] + 2.0 * m[n - 1]) / 6.0;
    size_t k = 0;
    for (int64_t f = 1; f <= numFrames; ++f) {
        const double x = double(f);
        double v;
        if (x <= t[0]) {
            v = y[0] + slope0 * (x - t[0]);
        } else if (x >= t[n - 1]) {
            v = y[n - 1] + slopeN * (x - t[n - 1]);
        } else {
            while (t[k + 1] < x)
                ++k;
            const double h = t[k + 1] - t[k];
            const double a = (t[k + 1] - x) / h, b = (x - t[k]) / h;
            v = a * y[k] + b * y[k + 1] +
                ((a * a * a - a) * m[k] + (b * b * b - b) * m[k + 1]) * h * h / 6.0;
        }
        out[f - 1] = v;
    }
}

int32_t estimate(const DriftProblem& problem, DriftResults& results) {
    const int64_t numFrames = problem.numFrames;
    const int32_t dims = problem.dims;
    Segments segments;
    segments.count = problem.segments;
    segments.members.resize(size_t(problem.segments));
    segments.meanFrame.assign(size_t(problem.segments), notANumber);
    for (int64_t i = 0; i < problem.count; ++i) {
        const double f = problem.frame[i];
        if (!(f >= 1.0 && f <= double(numFrames)))
            continue;
        bool finite = true;
        for (int d = 0; d < dims; ++d)
            finite = finite && std::isfinite(problem.position[i + d * problem.count]);
        if (!finite)
            continue;
        // frame f is in segment s when floor(s F / S) < f <= floor((s + 1) F / S)
        int64_t s = int64_t((f - 1.0) * double(problem.segments) / double(numFrames));
        while (s > 0 && double((s * numFrames) / problem.segments) >= f)
            --s;
        while (s + 1 < problem.segments && double(((s + 1) * numFrames) / problem.segments) < f)
            ++s;
        segments.members[size_t(s)].push_back(i);
    }
    for (int32_t s = 0; s < problem.segments; ++s) {
        const std::vector<int64_t>& members = segments.members[size_t(s)];
        if (members.empty())
            continue;
        double sum = 0.0;
        for (int64_t i : members)
            sum += problem.frame[i];
        segments.meanFrame[size_t(s)] = sum / double(members.size());
        segments.present.push_back(s);
    }
    if (segments.present.size() < 2)
        return driftTooFewSegments;

    // Rows and columns; with D = 3 the planes from a view over rows and planes.
    std::vector<double> displacement[3];
    std::vector<double> view[2];
    const int first[2] = {0, 1};
    int32_t status =
        viewDisplacements(problem, segments, first, view, results.pairs, results.rejected);
    if (status != driftOk)
        return status;
    displacement[0] = view[0];
    displacement[1] = view[1];
    if (dims == 3) {
        const int second[2] = {0, 2};
        int32_t pairs = 0, rejected = 0;
        status = viewDisplacements(problem, segments, second, view, pairs, rejected);
        if (status != driftOk)
            return status;
        displacement[2] = view[1];
    }

    std::vector<double> t, y;
    for (int32_t s : segments.present)
        t.push_back(segments.meanFrame[size_t(s)]);
    for (int d = 0; d < dims; ++d) {
        y.clear();
        for (int32_t s : segments.present)
            y.push_back(displacement[d][size_t(s)]);
        double* column = results.drift + d * numFrames;
        spline(t, y, numFrames, column);
        const double atFirst = column[0];
        for (int64_t f = 0; f < numFrames; ++f)
            column[f] -= atFirst;
        if (results.segmentDrift)
            for (int32_t s = 0; s < problem.segments; ++s)
                results.segmentDrift[s + d * problem.segments] =
                    displacement[d][size_t(s)] - atFirst;
    }
    if (results.segmentFrame)
        for (int32_t s = 0; s < problem.segments; ++s)
            results.segmentFrame[s] = segments.meanFrame[size_t(s)];
    return driftOk;
}

} // namespace

int32_t estimateDrift(const DriftProblem& problem, DriftResults& results) {
    results.pairs = 0;
    results.rejected = 0;
    try {
        return estimate(problem, results);
    } catch (const std::bad_alloc&) {
        return driftOutOfMemory;
    }
}
