// The small-region path: each spot's exponential is a product of one factor per fitted
// dimension, exp(-(x - cx)^2 / w) * exp(-(y - cy)^2 / w) * ..., so a region of S x S points
// takes 2 S exponentials per spot instead of S^2. The Poisson measures' gradient and
// curvature need no logarithm (slope 1 - d/m, weight 1/m); ERR takes one per point, only
// where trials are compared. Sums run over four interleaved partial sums in a fixed order.
// Its ERR differs from spotcost's in the last bits; the loop only compares values of one
// path, and the fit's ERR is worked out by the sweeps at the end.
#include "region.h"

#include "fit_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

enum { maxPoints = 4096, maxParams = 26 };

// sum a[i] * b[i] over four partial sums combined in a fixed order.
inline double dot(const double* a, const double* b, int32_t count) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < count; ++i)
        s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// d * log(d) for a data value d >= 0 (0 at d = 0); small whole counts from a table.
double dataLogTerm(double d) {
    static const struct Table {
        double values[1024];
        Table() {
            values[0] = 0.0;
            for (int i = 1; i < 1024; ++i)
                values[i] = double(i) * std::log(double(i));
        }
    } table;
    if (d >= 0.0 && d < 1024.0 && d == std::floor(d))
        return table.values[int(d)];
    return d * std::log(d);
}

class SmallPath : public ErrorPath {
public:
    explicit SmallPath(const RegionData& region)
        : region_(region), n_(region.numParams), numPoints_(int32_t(region.numPoints)),
          stride_(region.fitDims + 1), peakCount_((region.numParams - 2) / stride_),
          numCoords_(std::min(region.fitDims, 3)), cached_(size_t(n_)),
          model_(size_t(numPoints_)), terms_(size_t(n_) * size_t(numPoints_)),
          weighted_(size_t(n_) * size_t(numPoints_)), slope_(size_t(numPoints_)),
          weight_(size_t(numPoints_)) {
        int32_t longest = 1;
        for (int d = 0; d < 3; ++d)
            longest = std::max(longest, region.sizes[d]);
        longest_ = longest;
        const size_t tableSize = size_t(std::max(peakCount_, 1)) * 3 * size_t(longest);
        factor_.resize(tableSize);
        offsetTerm_.resize(tableSize);
        square_.resize(tableSize);
        spotValue_.resize(size_t(std::max(peakCount_, 1)) * size_t(numPoints_));
        // Poisson: ERR = sum(m - d log m) + sum(d log d - d) for "idiv", without the
        // constant for "fidiv".
        if (region.method == IDIV)
            for (int32_t i = 0; i < numPoints_; ++i)
                constant_ += dataLogTerm(region.data[i]) - region.data[i];
        valid_ = false;
    }

    double trial(const double* p, bool& valid) override {
        if (haveErr_ && sameAsCached(p)) {
            valid = errValid_;
            return err_;
        }
        buildModel(p);
        const double* data = region_.data;
        const double* m = model_.data();
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        bool positive = true;
        int32_t i = 0;
        if (region_.method == MSE) {
            for (; i + 4 <= numPoints_; i += 4)
                for (int j = 0; j < 4; ++j) {
                    const double r = data[i + j] - m[i + j];
                    s[j] += r * r;
                }
            for (; i < numPoints_; ++i) {
                const double r = data[i] - m[i];
                s[0] += r * r;
            }
        } else {
            for (int32_t k = 0; k < numPoints_; ++k)
                positive = positive && m[k] > 0.0;
            if (positive) {
                for (; i + 4 <= numPoints_; i += 4)
                    for (int j = 0; j < 4; ++j) {
                        const double d = data[i + j];
                        s[j] += d != 0.0 ? m[i + j] - d * std::log(m[i + j]) : m[i + j];
                    }
                for (; i < numPoints_; ++i) {
                    const double d = data[i];
                    s[0] += d != 0.0 ? m[i] - d * std::log(m[i]) : m[i];
                }
            }
        }
        const double err = ((s[0] + s[1]) + (s[2] + s[3])) + constant_;
        valid = positive && std::isfinite(err);
        haveErr_ = true;
        errValid_ = valid;
        err_ = err;
        return err;
    }

    void derivatives(const double* p, double* grad, double* curv) override {
        buildModel(p);
        const int32_t N = numPoints_;
        const double width = p[1];
        const double* data = region_.data;
        const double* m = model_.data();
        if (region_.method == MSE) {
            for (int32_t i = 0; i < N; ++i) {
                slope_[size_t(i)] = -2.0 * (data[i] - m[i]);
                weight_[size_t(i)] = 2.0;
            }
        } else {
            for (int32_t i = 0; i < N; ++i) {
                const double w = 1.0 / m[i];
                weight_[size_t(i)] = w;
                slope_[size_t(i)] = 1.0 - data[i] * w;
            }
        }
        // The model's derivative per parameter and point, line by line.
        double* term = terms_.data();
        std::fill(term, term + N, 1.0);           // offset
        double* widthTerm = term + N;
        std::fill(widthTerm, widthTerm + N, 0.0); // width, summed over the spots
        const double widthScale = 1.0 / (width * width);
        const int32_t nx = region_.sizes[0], ny = region_.sizes[1], nz = region_.sizes[2];
        for (int32_t k = 0; k < peakCount_; ++k) {
            const double a = p[2 + k * stride_];
            const double* E = spotValue_.data() + size_t(k) * size_t(N);
            double* ampTerm = term + size_t(2 + k * stride_) * size_t(N);
            std::copy(E, E + N, ampTerm);
            double* centre[3] = {nullptr, nullptr, nullptr};
            const double* off[3] = {nullptr, nullptr, nullptr};
            const double* sq[3] = {nullptr, nullptr, nullptr};
            for (int32_t d = 0; d < numCoords_; ++d) {
                centre[d] = term + size_t(2 + k * stride_ + 1 + d) * size_t(N);
                off[d] = offsetTerm_.data() + tableIndex(k, d);
                sq[d] = square_.data() + tableIndex(k, d);
            }
            const double aw = a * widthScale;
            int32_t i = 0;
            for (int32_t z = 0; z < nz; ++z)
                for (int32_t y = 0; y < ny; ++y, i += nx) {
                    const double* e = E + i;
                    double syz = 0.0;
                    if (numCoords_ >= 2)
                        syz += sq[1][y];
                    if (numCoords_ >= 3)
                        syz += sq[2][z];
                    if (numCoords_ >= 1) {
                        double* cx = centre[0] + i;
                        const double* ox = off[0];
                        const double* sx = sq[0];
                        double* wt = widthTerm + i;
                        for (int32_t x = 0; x < nx; ++x) {
                            const double ae = a * e[x];
                            cx[x] = ae * ox[x];
                            wt[x] += aw * e[x] * (sx[x] + syz);
                        }
                    }
                    if (numCoords_ >= 2) {
                        double* cy = centre[1] + i;
                        const double oy = a * off[1][y];
                        for (int32_t x = 0; x < nx; ++x)
                            cy[x] = oy * e[x];
                    }
                    if (numCoords_ >= 3) {
                        double* cz = centre[2] + i;
                        const double oz = a * off[2][z];
                        for (int32_t x = 0; x < nx; ++x)
                            cz[x] = oz * e[x];
                    }
                }
        }
        for (int32_t r = 0; r < n_; ++r) {
            const double* J = term + size_t(r) * size_t(N);
            double* wJ = weighted_.data() + size_t(r) * size_t(N);
            for (int32_t i = 0; i < N; ++i)
                wJ[i] = weight_[size_t(i)] * J[i];
            grad[r] = dot(slope_.data(), J, N);
        }
        for (int32_t c = 0; c < n_; ++c)
            for (int32_t r = 0; r <= c; ++r) {
                const double v =
                    dot(weighted_.data() + size_t(r) * size_t(N), term + size_t(c) * size_t(N), N);
                curv[r + int64_t(c) * n_] = v;
                curv[c + int64_t(r) * n_] = v;
            }
    }

private:
    size_t tableIndex(int32_t k, int32_t d) const {
        return (size_t(k) * 3 + size_t(d)) * size_t(longest_);
    }

    // Each spot's value exp(-s / w) per point and the model, unless p is the last point built.
    bool sameAsCached(const double* p) const {
        return valid_ && std::memcmp(cached_.data(), p, size_t(n_) * sizeof(double)) == 0;
    }

    void buildModel(const double* p) {
        if (sameAsCached(p))
            return;
        std::memcpy(cached_.data(), p, size_t(n_) * sizeof(double));
        valid_ = true;
        haveErr_ = false;
        const int32_t N = numPoints_;
        const double width = p[1];
        std::fill(model_.begin(), model_.end(), p[0]);
        for (int32_t k = 0; k < peakCount_; ++k) {
            const double a = p[2 + k * stride_];
            for (int32_t d = 0; d < numCoords_; ++d) {
                const double centre = std::floor(double(region_.sizes[d]) / 2.0) + p[2 + k * stride_ + 1 + d];
                const size_t base = tableIndex(k, d);
                for (int32_t j = 0; j < region_.sizes[d]; ++j) {
                    const double diff = double(j) - centre;
                    const double sq = diff * diff;
                    square_[base + size_t(j)] = sq;
                    factor_[base + size_t(j)] = std::exp(-(sq / width));
                    offsetTerm_[base + size_t(j)] = 2.0 * diff / width;
                }
            }
            double* E = spotValue_.data() + size_t(k) * size_t(N);
            double* m = model_.data();
            const double* fx = factor_.data() + tableIndex(k, 0);
            const double* fy = factor_.data() + tableIndex(k, 1);
            const double* fz = factor_.data() + tableIndex(k, 2);
            const int32_t nx = region_.sizes[0], ny = region_.sizes[1], nz = region_.sizes[2];
            int32_t i = 0;
            for (int32_t z = 0; z < nz; ++z) {
                const double ez = numCoords_ >= 3 ? fz[z] : 1.0;
                for (int32_t y = 0; y < ny; ++y) {
                    const double eyz = (numCoords_ >= 2 ? fy[y] : 1.0) * ez;
                    if (numCoords_ >= 1)
                        for (int32_t x = 0; x < nx; ++x)
                            E[i + x] = fx[x] * eyz;
                    else
                        std::fill(E + i, E + i + nx, 1.0);
                    for (int32_t x = 0; x < nx; ++x)
                        m[i + x] += a * E[i + x];
                    i += nx;
                }
            }
        }
    }

    RegionData region_;
    int32_t n_, numPoints_, stride_, peakCount_, numCoords_, longest_ = 1;
    double constant_ = 0.0;
    bool valid_;          // cached_ holds the parameters the model was built for
    bool haveErr_ = false; // err_ is ERR at cached_
    bool errValid_ = false;
    double err_ = 0.0;
    std::vector<double> cached_, model_, terms_, weighted_, slope_, weight_;
    std::vector<double> factor_, offsetTerm_, square_, spotValue_;
};

} // namespace

bool smallPathFits(const int32_t sizes[3], int32_t numParams) {
    const int64_t points = int64_t(sizes[0]) * sizes[1] * sizes[2];
    return points > 0 && points <= maxPoints && numParams <= maxParams;
}

ErrorPath* newSmallPath(const RegionData& region) { return new SmallPath(region); }
