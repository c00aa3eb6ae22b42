// The small-region path: each spot's exponential is a product of one factor per fitted
// dimension, exp(-(x - cx)^2 / w) * exp(-(y - cy)^2 / w) * ..., so a region of S x S points
// takes 2 S exponentials per spot instead of S^2. The Poisson measures' gradient and
// curvature need no logarithm (slope 1 - d/m, weight 1/m); ERR takes one per point, only
// where trials are compared. The inner loops are small_kernels.h's, built for each
// instruction set with the same doubles on all. Its ERR differs from spotcost's in the last
// bits; the loop only compares values of one path, and the fit's ERR is worked out by the
// sweeps at the end (or by this path's model, where the caller allows it).
#include "region.h"

#include "fit_state.h"
#include "small_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

enum { maxPoints = 4096, maxParams = 26 };

// The model at one parameter vector, with what its derivatives reuse.
struct Snapshot {
    bool built = false;            // params holds the vector the rest was built for
    bool haveErr = false;          // err and errValid are known
    bool errValid = false;
    bool haveInverse = false;      // inverse is known
    double err = 0.0;
    std::vector<double> params;
    std::vector<double> model;     // per point
    std::vector<double> inverse;   // 1 / model, per point (the Poisson measures)
    std::vector<double> spotValue; // exp(-s / w) per spot and point
    std::vector<double> factor;    // exp(-(j - c)^2 / w) per spot, dimension and index j
    std::vector<double> offsetTerm; // 2 (j - c) / w
    std::vector<double> square;     // (j - c)^2
};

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
          weight_(size_t(numPoints_)), ratio_(size_t(numPoints_)),
          ones_(size_t(std::max(region.sizes[0], 1)), 1.0),
          rowFactor_(size_t(std::max(int64_t(region.sizes[1]) * region.sizes[2], int64_t(1)))) {
        int32_t longest = 1;
        for (int d = 0; d < 3; ++d)
            longest = std::max(longest, region.sizes[d]);
        longest_ = longest;
        const size_t tableSize = size_t(std::max(peakCount_, 1)) * 3 * size_t(longest);
        for (Snapshot* s : {&snapshots_[0], &snapshots_[1]}) {
            s->params.resize(size_t(n_));
            s->model.resize(size_t(numPoints_));
            s->inverse.resize(size_t(numPoints_));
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
        snapshots_[0].haveInverse = snapshots_[1].haveInverse = false;
        base_ = &snapshots_[0];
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
        const bool mse = region_.method == MSE;
        if (oneSpotShape()) {
            oneSpot(*s, p, mse ? nullptr : inverseOf(*s), mse, grad, curv);
            return;
        }
        const int32_t N = numPoints_;
        const double* data = region_.data;
        const double* m = s->model.data();
        if (mse) {
            for (int32_t i = 0; i < N; ++i) {
                slope_[size_t(i)] = -2.0 * (data[i] - m[i]);
                weight_[size_t(i)] = 2.0;
            }
        } else {
            const double* inverse = inverseOf(*s);
            for (int32_t i = 0; i < N; ++i) {
                const double w = inverse[i];
                weight_[size_t(i)] = w;
                slope_[size_t(i)] = 1.0 - data[i] * w;
            }
        }
        sums(*s, p, grad, curv);
    }

    bool weightedCurvature(const double* p, const double* w, double* out) override {
        Snapshot& s = snapshotFor(p);
        double grad[maxParams]; // the slope's sums: not wanted
        if (oneSpotShape()) {
            oneSpot(s, p, w, false, grad, out);
            return true;
        }
        std::copy(w, w + numPoints_, weight_.begin());
        std::fill(slope_.begin(), slope_.end(), 0.0);
        sums(s, p, grad, out);
        return true;
    }

    // The path's own model at p and its derivatives (small_kernels' arithmetic): what the
    // fit's error bars, p-value and, where allowed, ERR are worked out from at the end.
    const double* modelValues(const double* p) override { return snapshotFor(p).model.data(); }

    const double* modelDerivatives(const double* p) override {
        fillTerms(snapshotFor(p), p);
        return terms_.data();
    }

    double errorOfModel(const double* p, int32_t method, double& bound) override {
        return kernels_.error(method, region_.data, snapshotFor(p).model.data(), numPoints_,
                              ratio_.data(), &bound);
    }

private:
    // The snapshot holding p, built where neither does (the base stays the base).
    Snapshot& snapshotFor(const double* p) {
        if (base_->built && same(*base_, p))
            return *base_;
        Snapshot* t = other();
        if (!(t->built && same(*t, p)))
            build(*t, p);
        return *t;
    }

    // One spot with two or three centre coordinates: oneSpot's shape.
    bool oneSpotShape() const { return peakCount_ == 1 && (numCoords_ == 2 || numCoords_ == 3); }

    // grad = sum slope_ J, curv = sum weight_ J J' at s (built for p).
    void sums(const Snapshot& s, const double* p, double* grad, double* curv) {
        const int32_t N = numPoints_;
        fillTerms(s, p);
        const double* term = terms_.data();
        for (int32_t r = 0; r < n_; ++r) {
            const double* J = term + size_t(r) * size_t(N);
            double* wJ = weighted_.data() + size_t(r) * size_t(N);
            for (int32_t i = 0; i < N; ++i)
                wJ[i] = weight_[size_t(i)] * J[i];
            grad[r] = kernels_.dot(slope_.data(), J, N);
        }
        for (int32_t c = 0; c < n_; ++c)
            for (int32_t r = 0; r <= c; ++r) {
                const double v =
                    kernels_.dot(weighted_.data() + size_t(r) * size_t(N), term + size_t(c) * size_t(N), N);
                curv[r + int64_t(c) * n_] = v;
                curv[c + int64_t(r) * n_] = v;
            }
    }

    // The model's derivative per parameter and point at s (built for p), line by line.
    void fillTerms(const Snapshot& snapshot, const double* p) {
        const Snapshot* s = &snapshot;
        const int32_t N = numPoints_;
        const double width = p[1];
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
    }

    // One spot with two or three centre coordinates, the common case of small regions:
    // every sum in one pass over the points (the kernel's), from each point's distance
    // terms laid out flat; weight: the Poisson measures' 1 / m, or any weights (grad then
    // holds 1 - d w), null for "mse".
    void oneSpot(Snapshot& s, const double* p, const double* weight, bool mse, double* grad,
                 double* curv) {
        const double a = p[2];
        const double width = p[1];
        const bool withZ = numCoords_ == 3;
        const double* ox = s.offsetTerm.data() + tableIndex(0, 0);
        const double* oy = s.offsetTerm.data() + tableIndex(0, 1);
        const double* oz = s.offsetTerm.data() + tableIndex(0, 2);
        const double* sx = s.square.data() + tableIndex(0, 0);
        const double* sy = s.square.data() + tableIndex(0, 1);
        const double* sz = s.square.data() + tableIndex(0, 2);
        const int32_t nx = region_.sizes[0], ny = region_.sizes[1], nz = region_.sizes[2];
        double* flatSquare = slope_.data();
        double* flatOx = weight_.data();
        double* flatAy = ratio_.data();
        double* flatAz = terms_.data(); // free until the next derivatives' terms
        int32_t i = 0;
        for (int32_t z = 0; z < nz; ++z) {
            const double szz = withZ ? sz[z] : 0.0;
            const double az = withZ ? a * oz[z] : 0.0;
            for (int32_t y = 0; y < ny; ++y, i += nx) {
                const double syy = sy[y];
                const double ay = a * oy[y];
                for (int32_t x = 0; x < nx; ++x) {
                    flatSquare[i + x] = withZ ? (sx[x] + syy) + szz : sx[x] + syy;
                    flatOx[i + x] = ox[x];
                    flatAy[i + x] = ay;
                }
                if (withZ)
                    std::fill(flatAz + i, flatAz + i + nx, az);
            }
        }
        const OneSpotPoints points{s.spotValue.data(), s.model.data(), region_.data,
                                   flatSquare,         flatOx,         flatAy,
                                   withZ ? flatAz : nullptr,
                                   weight,
                                   numPoints_,         a,              a / (width * width),
                                   mse};
        double upper[21];
        kernels_.oneSpot(points, grad, upper);
        for (int r = 0, k = 0; r < n_; ++r)
            for (int q = r; q < n_; ++q, ++k) {
                curv[r + n_ * q] = upper[k];
                curv[q + n_ * r] = upper[k];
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
        const double* m = s.model.data();
        const int32_t N = numPoints_;
        const Snapshot& b = *base_;
        bool positive = true;
        if (region_.method == MSE) {
            s.err = kernels_.error(MSE, region_.data, m, N, ratio_.data(), nullptr);
        } else {
            positive = kernels_.allPositive(m, N);
            if (positive && &b != &s && b.built && b.haveErr && b.errValid)
                s.err = b.err + kernels_.poissonChange(region_.data, m, b.model.data(),
                                                       inverseOf(*base_), N, ratio_.data());
            else if (positive)
                s.err = kernels_.error(region_.method, region_.data, m, N, ratio_.data(), nullptr);
            else
                s.err = std::numeric_limits<double>::quiet_NaN();
        }
        s.errValid = positive && std::isfinite(s.err);
        s.haveErr = true;
    }

    // 1 / the model at s (> 0 where ERR was valid), worked out once.
    const double* inverseOf(Snapshot& s) {
        if (!s.haveInverse) {
            kernels_.reciprocals(s.model.data(), s.inverse.data(), numPoints_);
            s.haveInverse = true;
        }
        return s.inverse.data();
    }

    // Each spot's value exp(-s / w) per point and the model at p.
    void build(Snapshot& s, const double* p) {
        std::memcpy(s.params.data(), p, size_t(n_) * sizeof(double));
        s.built = true;
        s.haveErr = false;
        s.haveInverse = false;
        const int32_t N = numPoints_;
        const double width = p[1];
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
                    s.factor[base + size_t(j)] = -(sq / width);
                    s.offsetTerm[base + size_t(j)] = 2.0 * diff / width;
                }
            }
            // The spot's rows in one call (a shorter row's unused tail goes along: never read).
            if (numCoords_ > 0) {
                const size_t first = tableIndex(k, 0);
                const size_t end = tableIndex(k, numCoords_ - 1) + size_t(region_.sizes[numCoords_ - 1]);
                kernels_.exps(&s.factor[first], &s.factor[first], int32_t(end - first));
            }
            double* E = s.spotValue.data() + size_t(k) * size_t(N);
            double* m = s.model.data();
            const double* fx = s.factor.data() + tableIndex(k, 0);
            const double* fy = s.factor.data() + tableIndex(k, 1);
            const double* fz = s.factor.data() + tableIndex(k, 2);
            const int32_t nx = region_.sizes[0], ny = region_.sizes[1], nz = region_.sizes[2];
            double* rowFactor = rowFactor_.data();
            for (int32_t z = 0, r = 0; z < nz; ++z) {
                const double ez = numCoords_ >= 3 ? fz[z] : 1.0;
                for (int32_t y = 0; y < ny; ++y, ++r)
                    rowFactor[r] = (numCoords_ >= 2 ? fy[y] : 1.0) * ez;
            }
            // E = fx * the row's factor (1 * the factor without an x coordinate), the model
            // offset + a E for the first spot, itself + a E for the others.
            kernels_.spotRows(numCoords_ >= 1 ? fx : ones_.data(), nx, rowFactor, ny * nz, a,
                              k == 0, p[0], E, m);
        }
        if (peakCount_ == 0)
            std::fill(s.model.begin(), s.model.end(), p[0]);
        // The background last, as the sweeps add it.
        if (const double* background = region_.background)
            for (int32_t i = 0; i < N; ++i)
                s.model[size_t(i)] = s.model[size_t(i)] + background[i];
    }

    RegionData region_;
    int32_t n_, numPoints_, stride_, peakCount_, numCoords_, longest_ = 1;
    const SmallKernels& kernels_ = smallKernels();
    Snapshot snapshots_[2];
    Snapshot* base_ = &snapshots_[0];
    std::vector<double> terms_, weighted_, slope_, weight_, ratio_;
    std::vector<double> ones_, rowFactor_; // nx ones; a factor per row of x
};

} // namespace

bool smallPathFits(const int32_t sizes[3], int32_t numParams) {
    const int64_t points = int64_t(sizes[0]) * sizes[1] * sizes[2];
    return points > 0 && points <= maxPoints && numParams <= maxParams;
}

ErrorPath* newSmallPath(const RegionData& region) { return new SmallPath(region); }
