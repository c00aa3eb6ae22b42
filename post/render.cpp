// Drawing of localisations: histogram bins, or Gaussians integrated over output pixels.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Output pixel holding grid coordinate u (in output pixels from the corner), or -1.
int64_t binOf(double u, int64_t size) {
    if (!(u >= 0.0) || !(u < double(size)))
        return -1;
    return std::min(int64_t(u), size - 1);
}

// The standard normal distribution function, from a table of it and of its density at
// steps of 1/64 over [-8, 8] by cubic Hermite interpolation: within 3e-10 of the exact
// value (the interpolation's error bound, h^4 / 384 times the largest fourth derivative),
// and several times faster than erfc.
class NormalCdf {
  public:
    NormalCdf() {
        for (int k = 0; k < nodes; ++k) {
            const double z = -range + double(k) / perUnit;
            cdf_[k] = 0.5 * std::erfc(-z / std::sqrt(2.0));
            density_[k] =
                std::exp(-0.5 * z * z) / std::sqrt(2.0 * 3.14159265358979323846) / perUnit;
        }
    }
    double operator()(double z) const {
        const double t = (z + range) * perUnit;
        if (!(t > 0.0))
            return 0.0;
        if (!(t < double(nodes - 1)))
            return 1.0;
        const int k = int(t);
        const double u = t - double(k), u2 = u * u, u3 = u2 * u;
        return (2.0 * u3 - 3.0 * u2 + 1.0) * cdf_[k] + (u3 - 2.0 * u2 + u) * density_[k] +
               (3.0 * u2 - 2.0 * u3) * cdf_[k + 1] + (u3 - u2) * density_[k + 1];
    }

  private:
    static constexpr double range = 8.0;
    static constexpr int perUnit = 64;
    static constexpr int nodes = 2 * 8 * 64 + 1;
    double cdf_[nodes];
    double density_[nodes]; // times the step, the slope per step
};

const NormalCdf& normalCdf() {
    static const NormalCdf table;
    return table;
}

// Weights of a normal distribution of mean u and standard deviation s (output pixels) over
// the pixels [first, last] of one axis, within the picture: the differences of its
// distribution function at the pixel edges, over their sum across the whole reach (so that
// a localisation inside the picture has a total of 1). Returns false when no pixel of the
// picture is within reach.
bool axisWeights(double u, double s, int64_t size, int64_t& first, int64_t& last,
                 std::vector<double>& weights) {
    const double reach = 5.0 * s;
    const double lo = std::floor(u - reach), hi = std::floor(u + reach);
    if (hi < 0.0 || lo > double(size - 1))
        return false;
    first = lo < 0.0 ? 0 : int64_t(lo);
    last = hi > double(size - 1) ? size - 1 : int64_t(hi);
    const NormalCdf& cdf = normalCdf();
    const double scale = 1.0 / s;
    const double total = cdf((hi + 1.0 - u) * scale) - cdf((lo - u) * scale);
    double below = cdf((double(first) - u) * scale);
    for (int64_t k = first; k <= last; ++k) {
        const double above = cdf((double(k + 1) - u) * scale);
        weights[size_t(k - first)] = (above - below) / total;
        below = above;
    }
    return true;
}

// Output columns per strip: a strip of a 2765-row picture is 700 kB.
const int64_t stripWidth = 32;

// A localisation in output pixels from the grid's corner.
struct Packed {
    double u, v, su, sv;
};

// block(r, c) += a[r] * b[c] over a block of the image (column stride `stride`).
void addOuter(double* __restrict block, int64_t stride, const double* __restrict a, int64_t height,
              const double* __restrict b, int64_t width) {
    for (int64_t c = 0; c < width; ++c) {
        double* __restrict column = block + c * stride;
        const double bc = b[c];
        for (int64_t r = 0; r < height; ++r)
            column[r] += a[r] * bc;
    }
}

} // namespace

void renderImage(const RenderProblem& problem, double* image) {
    const int64_t rows = problem.size[0], columns = problem.size[1];
    std::fill(image, image + rows * columns, 0.0);
    const double inverse = 1.0 / problem.pixel;
    const bool gaussian = problem.rowSigma != nullptr && problem.columnSigma != nullptr;
    std::vector<double> rowWeights, columnWeights;
    if (gaussian) {
        rowWeights.resize(size_t(rows));
        columnWeights.resize(size_t(columns));
    }
    // Drawn by strips of output columns (a stable counting sort into a packed copy), so
    // that consecutive localisations touch the same stretch of memory.
    const int64_t count = problem.count;
    const int64_t strips = columns / stripWidth + 1;
    std::vector<int64_t> start(static_cast<size_t>(strips + 2), 0);
    std::vector<int64_t> stripOf(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const double v = (problem.columns[i] - problem.origin[1]) * inverse;
        const int64_t strip = v >= 0.0 && v < double(columns) ? int64_t(v) / stripWidth : strips;
        stripOf[size_t(i)] = strip;
        ++start[size_t(strip + 1)];
    }
    for (size_t b = 1; b < start.size(); ++b)
        start[b] += start[b - 1];
    std::vector<Packed> packed(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        Packed& p = packed[size_t(start[size_t(stripOf[size_t(i)])]++)];
        p.u = (problem.rows[i] - problem.origin[0]) * inverse;
        p.v = (problem.columns[i] - problem.origin[1]) * inverse;
        p.su = gaussian ? problem.rowSigma[i] * inverse : 0.0;
        p.sv = gaussian ? problem.columnSigma[i] * inverse : 0.0;
    }
    stripOf = std::vector<int64_t>();

    for (const Packed& p : packed) {
        const double u = p.u, v = p.v, su = p.su, sv = p.sv;
        if (!std::isfinite(u) || !std::isfinite(v) || !std::isfinite(su) || !std::isfinite(sv))
            continue;
        if (!(su > 0.0) || !(sv > 0.0)) {
            const int64_t r = binOf(u, rows), c = binOf(v, columns);
            if (r >= 0 && c >= 0)
                image[r + c * rows] += 1.0;
            continue;
        }
        int64_t r0, r1, c0, c1;
        if (!axisWeights(u, su, rows, r0, r1, rowWeights) ||
            !axisWeights(v, sv, columns, c0, c1, columnWeights))
            continue;
        addOuter(image + r0 + c0 * rows, rows, rowWeights.data(), r1 - r0 + 1, columnWeights.data(),
                 c1 - c0 + 1);
    }
}

void contrastLimits(const double* image, int64_t count, double lowPercent, double highPercent,
                    double limits[2]) {
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i)
        if (image[i] > 0.0 && std::isfinite(image[i]))
            values.push_back(image[i]);
    limits[0] = limits[1] = 0.0;
    if (values.empty())
        return;
    const double last = double(values.size() - 1);
    const double percents[2] = {lowPercent, highPercent};
    for (int k = 0; k < 2; ++k) {
        const double at = std::min(last, std::max(0.0, last * percents[k] / 100.0));
        const size_t below = size_t(at);
        std::nth_element(values.begin(), values.begin() + int64_t(below), values.end());
        const double lower = values[below];
        double upper = lower;
        if (below + 1 < values.size())
            upper = *std::min_element(values.begin() + int64_t(below) + 1, values.end());
        limits[k] = lower + (at - double(below)) * (upper - lower);
    }
}

void colourImage(const double* image, int64_t count, const double limits[2], const double* map,
                 int64_t mapSize, uint8_t* picture) {
    std::vector<uint8_t> colours(size_t(mapSize * 3));
    for (int64_t k = 0; k < mapSize * 3; ++k)
        colours[size_t(k)] = uint8_t(std::lround(255.0 * std::min(1.0, std::max(0.0, map[k]))));
    const double scale = 1.0 / (limits[1] - limits[0]);
    const double top = double(mapSize - 1);
    for (int64_t i = 0; i < count; ++i) {
        double level = (image[i] - limits[0]) * scale;
        level = level > 0.0 ? std::min(level, 1.0) : 0.0; // NaN too: the darkest
        const int64_t entry = int64_t(level * top + 0.5);
        picture[i] = colours[size_t(entry)];
        picture[i + count] = colours[size_t(entry + mapSize)];
        picture[i + 2 * count] = colours[size_t(entry + 2 * mapSize)];
    }
}
