#include "linear_solve.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

namespace {

// Systems of at most this many unknowns (a region's few spots, every fit's common case) are
// factored in place on the stack, row by row: at these sizes the library's blocked
// factorisation costs more in setting up than in arithmetic.
constexpr int32_t smallSystem = 8;

// GCC's loop vectoriser makes these short loops slower (measured twice the time at 5 x 5).
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_LOOPS
#endif

template <int32_t n>
SCALAR_LOOPS bool solveSmall(const double* H, const double* damping, const double* g, double* step) {
    // L D L' (unit lower L, row-major; no square roots: D > 0 exactly where the matrix is
    // positive definite), one division a row.
    double L[smallSystem * smallSystem];
    double inverse[smallSystem]; // 1 / D(i)
    for (int32_t i = 0; i < n; ++i) {
        double* row = L + i * smallSystem;
        double d = H[i + int64_t(i) * n] + damping[i];
        if (!(d > 0.0)) // also catches NaN, which the factorisation would carry along
            return false;
        for (int32_t j = 0; j < i; ++j) {
            // row[j] holds L(i, j) D(j) until it is divided below.
            double v = H[i + int64_t(j) * n];
            const double* other = L + j * smallSystem;
            for (int32_t k = 0; k < j; ++k)
                v -= row[k] * other[k];
            row[j] = v;
        }
        for (int32_t j = 0; j < i; ++j) {
            const double scaled = row[j];
            row[j] = scaled * inverse[j];
            d -= row[j] * scaled;
        }
        if (!(d > 0.0))
            return false;
        inverse[i] = 1.0 / d;
    }
    // L y = -g, then L' x = D^-1 y.
    double y[smallSystem];
    for (int32_t i = 0; i < n; ++i) {
        double v = -g[i];
        for (int32_t k = 0; k < i; ++k)
            v -= L[i * smallSystem + k] * y[k];
        y[i] = v;
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double v = y[i] * inverse[i];
        for (int32_t k = i + 1; k < n; ++k)
            v -= L[k * smallSystem + i] * step[k];
        step[i] = v;
    }
    for (int32_t j = 0; j < n; ++j)
        if (!std::isfinite(step[j]))
            return false;
    return true;
}

} // namespace

bool dampedSolve(const double* H, int32_t n, const double* damping, const double* g,
                 double* step, double* work) {
    if (n == 0)
        return true;
    switch (n) { // each size unrolled
    case 1:
        return solveSmall<1>(H, damping, g, step);
    case 2:
        return solveSmall<2>(H, damping, g, step);
    case 3:
        return solveSmall<3>(H, damping, g, step);
    case 4:
        return solveSmall<4>(H, damping, g, step);
    case 5:
        return solveSmall<5>(H, damping, g, step);
    case 6:
        return solveSmall<6>(H, damping, g, step);
    case 7:
        return solveSmall<7>(H, damping, g, step);
    case 8:
        return solveSmall<8>(H, damping, g, step);
    default:
        break;
    }
    Eigen::Map<Eigen::MatrixXd> A(work, n, n);
    A = Eigen::Map<const Eigen::MatrixXd>(H, n, n);
    A.diagonal() += Eigen::Map<const Eigen::VectorXd>(damping, n);
    for (int32_t j = 0; j < n; ++j)
        if (!(A(j, j) > 0.0)) // also catches NaN, which the factorisation would carry along
            return false;
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> factor(A);
    if (factor.info() != Eigen::Success)
        return false;
    Eigen::Map<Eigen::VectorXd> x(step, n);
    x = -Eigen::Map<const Eigen::VectorXd>(g, n);
    factor.solveInPlace(x);
    for (int32_t j = 0; j < n; ++j)
        if (!std::isfinite(step[j]))
            return false;
    return true;
}
