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
#include <limits>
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

// The model at one parameter vector, with what its derivatives reuse.
struct Snapshot {
    bool built = false;            // params holds the vector the rest was built for
    bool haveErr = false;          // err and errValid are known
    bool errValid = false;
    double err = 0.0;
    std::vector<double> params;
    std::vector<double> model;     // per point
    std::vector<double> spotValue; // exp(-s / w) per spot and point
    std::vector<double> factor;    // exp(-(j - c)^2 / w) per spot, dimension and index j
    std::vector<double> offsetTerm; // 2 (j - c) / w
    std::vector<double> square;     // (j - c)^2
};

// log(r) for r = t / b, from u = (t - b) / (t + b): 2 atanh(u) by its series where |u| is
// small (the terms left out are below 1e-16 of the sum for |u| <= 0.05), else the library's.
inline double logRatio(double t, double b) {
    const double u = (t - b) / (t + b);
    if (std::fabs(u) <= 0.05) {
        const double u2 = u * u;
        const double series =
            1.0 + u2 * (1.0 / 3 + u2 * (1.0 / 5 + u2 * (1.0 / 7 + u2 * (1.0 / 9 + u2 * (1.0 / 11)))));
        return 2.0 * u * series;
    }
    return std::log(t / b);
}

// The loop asks for ERR at trial points and for the derivatives at the point it accepted,
// always the last trial: the path keeps the model at the accepted point (base) and at the
// last trial, and gives a trial's ERR as the base's plus the difference, whose logarithms
// are of model ratios close to 1 once steps are small.
class SmallPath : public ErrorPath {
public:
    explicit SmallPath(const RegionData& region)
        : region_(region), n_(region.numParams), numPoints_(int32_t(region.numPoints)),
          stride_(region.fitDims + 1), peakCount_((region.numParams - 2) / stride_),
          numCoords_(std::min(region.fitDims, 3)), terms_(size_t(n_) * size_t(numPoints_)),
          weighted_(size_t(n_) * size_t(numPoints_)), slope_(size_t(numPoints_)),
          weight_(size_t(numPoints_)), ratio_(size_t(numPoints_)) {
        int32_t longest = 1;
        for (int d = 0; d < 3; ++d)
            longest = std::max(longest, region.sizes[d]);
        longest_ = longest;
        const size_t tableSize = size_t(std::max(peakCount_, 1)) * 3 * size_t(longest);
        for (Snapshot* s : {&snapshots_[0], &snapshots_[1]}) {
            s->params.resize(size_t(n_));
            s->model.resize(size_t(numPoints_));
            s->spotValue.resize(size_t(std::max(peakCount_, 1)) * size_t(numPoints_));
            s->factor.resize(tableSize);
            s->offsetTerm.resize(tableSize);
            s->square.resize(tableSize);
        }
        retarget(region.data, region.background);
    }

    void retarget(const double* data, const double* background) override {
        region_.data = data;
        region_.background = background;
        snapshots_[0].built = snapshots_[1].built = false;
        snapshots_[0].haveErr = snapshots_[1].haveErr = false;
        base_ = &snapshots_[0];
        // Poisson: ERR = sum(m - d log m) + sum(d log d - d) for "idiv", without the
        // constant for "fidiv".
        constant_ = 0.0;
        if (region_.method == IDIV)
            for (int32_t i = 0; i < numPoints_; ++i)
                constant_ += dataLogTerm(data[i]) - data[i];
    }

    double trial(const double* p, bool& valid) override {
        Snapshot* s = base_;
        if (!s->built || !same(*s, p)) {
            s = other();
            if (!s->built || !same(*s, p))
                build(*s, p);
        }
        if (!base_->built) // the first point seen becomes the base
            base_ = s;
        if (!s->haveErr)
            measure(*s);
        valid = s->errValid;
        return s->err;
    }

    void derivatives(const double* p, double* grad, double* curv) override {
        Snapshot* s = base_;
        if (!(s->built && same(*s, p))) {
            Snapshot* t = other();
            if (!(t->built && same(*t, p)))
                build(*t, p);
            base_ = t; // the loop accepted p: it is the base from now on
            s = t;
        }
        if (peakCount_ == 1 && numCoords_ == 2) {
            oneSpotInPlane(*s, p, grad, curv);
            return;
        }
        const int32_t N = numPoints_;
        const double width = p[1];
        const double* data = region_.data;
        const double* m = s->model.data();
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
            const double* E = s->spotValue.data() + size_t(k) * size_t(N);
            double* ampTerm = term + size_t(2 + k * stride_) * size_t(N);
            std::copy(E, E + N, ampTerm);
            double* centre[3] = {nullptr, nullptr, nullptr};
            const double* off[3] = {nullptr, nullptr, nullptr};
            const double* sq[3] = {nullptr, nullptr, nullptr};
            for (int32_t d = 0; d < numCoords_; ++d) {
                centre[d] = term + size_t(2 + k * stride_ + 1 + d) * size_t(N);
                off[d] = s->offsetTerm.data() + tableIndex(k, d);
                sq[d] = s->square.data() + tableIndex(k, d);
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
                    double* wt = widthTerm + i;
                    if (numCoords_ >= 1) {
                        double* cx = centre[0] + i;
                        const double* ox = off[0];
                        const double* sx = sq[0];
                        for (int32_t x = 0; x < nx; ++x) {
                            cx[x] = a * e[x] * ox[x];
                            wt[x] += aw * e[x] * (sx[x] + syz);
                        }
                    } else {
                        for (int32_t x = 0; x < nx; ++x)
                            wt[x] += aw * e[x] * syz;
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
    // One spot with two centre coordinates, the common case of small regions: every sum in
    // one pass over the points, each point's five derivatives held in registers.
    void oneSpotInPlane(const Snapshot& s, const double* p, double* grad, double* curv) {
        const double a = p[2];
        const double width = p[1];
        const double aw = a / (width * width);
        const double* E = s.spotValue.data();
        const double* m = s.model.data();
        const double* data = region_.data;
        const double* ox = s.offsetTerm.data() + tableIndex(0, 0);
        const double* oy = s.offsetTerm.data() + tableIndex(0, 1);
        const double* sx = s.square.data() + tableIndex(0, 0);
        const double* sy = s.square.data() + tableIndex(0, 1);
        const bool mse = region_.method == MSE;
        double g0 = 0, g1 = 0, g2 = 0, g3 = 0, g4 = 0;
        double c00 = 0, c01 = 0, c02 = 0, c03 = 0, c04 = 0, c11 = 0, c12 = 0, c13 = 0, c14 = 0;
        double c22 = 0, c23 = 0, c24 = 0, c33 = 0, c34 = 0, c44 = 0;
        const int32_t nx = region_.sizes[0], ny = region_.sizes[1], nz = region_.sizes[2];
        int32_t i = 0;
        for (int32_t z = 0; z < nz; ++z)
            for (int32_t y = 0; y < ny; ++y) {
                const double syy = sy[y];
                const double ay = a * oy[y];
                for (int32_t x = 0; x < nx; ++x, ++i) {
                    const double e = E[i];
                    double w, sl;
                    if (mse) {
                        w = 2.0;
                        sl = -2.0 * (data[i] - m[i]);
                    } else {
                        w = 1.0 / m[i];
                        sl = 1.0 - data[i] * w;
                    }
                    const double j1 = aw * e * (sx[x] + syy);
                    const double j2 = e;
                    const double j3 = a * e * ox[x];
                    const double j4 = ay * e;
                    g0 += sl;
                    g1 += sl * j1;
                    g2 += sl * j2;
                    g3 += sl * j3;
                    g4 += sl * j4;
                    const double v1 = w * j1, v2 = w * j2, v3 = w * j3, v4 = w * j4;
                    c00 += w;
                    c01 += v1;
                    c02 += v2;
                    c03 += v3;
                    c04 += v4;
                    c11 += v1 * j1;
                    c12 += v1 * j2;
                    c13 += v1 * j3;
                    c14 += v1 * j4;
                    c22 += v2 * j2;
                    c23 += v2 * j3;
                    c24 += v2 * j4;
                    c33 += v3 * j3;
                    c34 += v3 * j4;
                    c44 += v4 * j4;
                }
            }
        const double g[5] = {g0, g1, g2, g3, g4};
        const double c[5][5] = {{c00, c01, c02, c03, c04},
                                {c01, c11, c12, c13, c14},
                                {c02, c12, c22, c23, c24},
                                {c03, c13, c23, c33, c34},
                                {c04, c14, c24, c34, c44}};
        for (int r = 0; r < 5; ++r) {
            grad[r] = g[r];
            for (int q = 0; q < 5; ++q)
                curv[r + 5 * q] = c[r][q];
        }
    }

    Snapshot* other() { return base_ == &snapshots_[0] ? &snapshots_[1] : &snapshots_[0]; }

    bool same(const Snapshot& s, const double* p) const {
        return std::memcmp(s.params.data(), p, size_t(n_) * sizeof(double)) == 0;
    }

    size_t tableIndex(int32_t k, int32_t d) const {
        return (size_t(k) * 3 + size_t(d)) * size_t(longest_);
    }

    // ERR at s: from the base's ERR and the difference where the base has a valid one,
    // else summed whole.
    void measure(Snapshot& s) {
        const double* data = region_.data;
        const double* m = s.model.data();
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        bool positive = true;
        const int32_t N = numPoints_;
        int32_t i = 0;
        const Snapshot& b = *base_;
        if (region_.method == MSE) {
            for (; i + 4 <= N; i += 4)
                for (int j = 0; j < 4; ++j) {
                    const double r = data[i + j] - m[i + j];
                    sum[j] += r * r;
                }
            for (; i < N; ++i) {
                const double r = data[i] - m[i];
                sum[0] += r * r;
            }
            s.err = (sum[0] + sum[1]) + (sum[2] + sum[3]);
        } else {
            int32_t nonPositive = 0;
            for (int32_t k = 0; k < N; ++k)
                nonPositive += !(m[k] > 0.0);
            positive = nonPositive == 0;
            if (positive && &b != &s && b.built && b.haveErr && b.errValid) {
                // u = (t - b) / (t + b) per point; where every |u| is small, the series
                // throughout, without branches, else point by point.
                const double* mb = b.model.data();
                double* u = ratio_.data();
                double largest = 0.0;
                for (int32_t k = 0; k < N; ++k) {
                    u[k] = (m[k] - mb[k]) / (m[k] + mb[k]);
                    largest = std::max(largest, std::fabs(u[k]));
                }
                if (largest <= 0.05) {
                    for (; i + 4 <= N; i += 4)
                        for (int j = 0; j < 4; ++j) {
                            const double v = u[i + j], v2 = v * v;
                            const double series =
                                1.0 + v2 * (1.0 / 3 + v2 * (1.0 / 5 + v2 * (1.0 / 7 + v2 * (1.0 / 9 + v2 * (1.0 / 11)))));
                            sum[j] += (m[i + j] - mb[i + j]) - data[i + j] * (2.0 * v * series);
                        }
                    for (; i < N; ++i) {
                        const double v = u[i], v2 = v * v;
                        const double series =
                            1.0 + v2 * (1.0 / 3 + v2 * (1.0 / 5 + v2 * (1.0 / 7 + v2 * (1.0 / 9 + v2 * (1.0 / 11)))));
                        sum[0] += (m[i] - mb[i]) - data[i] * (2.0 * v * series);
                    }
                } else {
                    for (; i < N; ++i) {
                        const double d = data[i];
                        double t = m[i] - mb[i];
                        if (d != 0.0)
                            t -= d * logRatio(m[i], mb[i]);
                        sum[i & 3] += t;
                    }
                }
                s.err = b.err + ((sum[0] + sum[1]) + (sum[2] + sum[3]));
            } else if (positive) {
                for (; i < N; ++i) {
                    const double d = data[i];
                    sum[i & 3] += d != 0.0 ? m[i] - d * std::log(m[i]) : m[i];
                }
                s.err = ((sum[0] + sum[1]) + (sum[2] + sum[3])) + constant_;
            } else {
                s.err = std::numeric_limits<double>::quiet_NaN();
            }
        }
        s.errValid = positive && std::isfinite(s.err);
        s.haveErr = true;
    }

    // Each spot's value exp(-s / w) per point and the model at p.
    void build(Snapshot& s, const double* p) {
        std::memcpy(s.params.data(), p, size_t(n_) * sizeof(double));
        s.built = true;
        s.haveErr = false;
        const int32_t N = numPoints_;
        const double width = p[1];
        std::fill(s.model.begin(), s.model.end(), p[0]);
        for (int32_t k = 0; k < peakCount_; ++k) {
            const double a = p[2 + k * stride_];
            for (int32_t d = 0; d < numCoords_; ++d) {
                const double centre =
                    std::floor(double(region_.sizes[d]) / 2.0) + p[2 + k * stride_ + 1 + d];
                const size_t base = tableIndex(k, d);
                for (int32_t j = 0; j < region_.sizes[d]; ++j) {
                    const double diff = double(j) - centre;
                    const double sq = diff * diff;
                    s.square[base + size_t(j)] = sq;
                    s.factor[base + size_t(j)] = std::exp(-(sq / width));
                    s.offsetTerm[base + size_t(j)] = 2.0 * diff / width;
                }
            }
            double* E = s.spotValue.data() + size_t(k) * size_t(N);
            double* m = s.model.data();
            const double* fx = s.factor.data() + tableIndex(k, 0);
            const double* fy = s.factor.data() + tableIndex(k, 1);
            const double* fz = s.factor.data() + tableIndex(k, 2);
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
                        std::fill(E + i, E + i + nx, eyz);
                    for (int32_t x = 0; x < nx; ++x)
                        m[i + x] += a * E[i + x];
                    i += nx;
                }
            }
        }
        // The background last, as the sweeps add it.
        if (const double* background = region_.background)
            for (int32_t i = 0; i < N; ++i)
                s.model[size_t(i)] = s.model[size_t(i)] + background[i];
    }

    RegionData region_;
    int32_t n_, numPoints_, stride_, peakCount_, numCoords_, longest_ = 1;
    double constant_ = 0.0;
    Snapshot snapshots_[2];
    Snapshot* base_ = &snapshots_[0];
    std::vector<double> terms_, weighted_, slope_, weight_, ratio_;
};

} // namespace

bool smallPathFits(const int32_t sizes[3], int32_t numParams) {
    const int64_t points = int64_t(sizes[0]) * sizes[1] * sizes[2];
    return points > 0 && points <= maxPoints && numParams <= maxParams;
}

ErrorPath* newSmallPath(const RegionData& region) { return new SmallPath(region); }
