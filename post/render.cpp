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

// Weights of a normal distribution of mean u and standard deviation s (output pixels) over
// the pixels [first, last] of one axis: the differences of its distribution function at
// the pixel edges. Returns false when no pixel is within reach.
bool axisWeights(double u, double s, int64_t size, int64_t& first, int64_t& last,
                 std::vector<double>& weights) {
    const double reach = 5.0 * s;
    const double lo = std::floor(u - reach), hi = std::floor(u + reach);
    if (hi < 0.0 || lo > double(size - 1))
        return false;
    first = lo < 0.0 ? 0 : int64_t(lo);
    last = hi > double(size - 1) ? size - 1 : int64_t(hi);
    const double scale = 1.0 / (s * std::sqrt(2.0));
    double below = 0.5 * std::erfc((u - double(first)) * scale);
    for (int64_t k = first; k <= last; ++k) {
        const double above = 0.5 * std::erfc((u - double(k + 1)) * scale);
        weights[size_t(k - first)] = above - below;
        below = above;
    }
    return true;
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
    for (int64_t i = 0; i < problem.count; ++i) {
        const double u = (problem.rows[i] - problem.origin[0]) * inverse;
        const double v = (problem.columns[i] - problem.origin[1]) * inverse;
        if (!std::isfinite(u) || !std::isfinite(v))
            continue;
        double su = 0.0, sv = 0.0;
        if (gaussian) {
            su = problem.rowSigma[i] * inverse;
            sv = problem.columnSigma[i] * inverse;
            if (!std::isfinite(su) || !std::isfinite(sv))
                continue;
        }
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
        const int64_t height = r1 - r0 + 1;
        for (int64_t c = c0; c <= c1; ++c) {
            const double wc = columnWeights[size_t(c - c0)];
            double* column = image + r0 + c * rows;
            for (int64_t r = 0; r < height; ++r)
                column[r] += rowWeights[size_t(r)] * wc;
        }
    }
}
