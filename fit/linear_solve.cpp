#include "linear_solve.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

namespace {

// Systems of at most this many unknowns (a region's few spots, every fit's common case) are
// factored in place on the stack, row by row: at these sizes the library's blocked
// factorisation costs more in setting up than in arithmetic.
constexpr int32_t smallSystem = 8;

bool solveSmall(const double* H, int32_t n, const double* damping, const double* g,
                double* step) {
    double L[smallSystem * smallSystem]; // lower triangle, row-major
    double inverse[smallSystem];         // 1 / L(i, i): one division a row
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            double v = H[i + int64_t(j) * n];
            for (int32_t k = 0; k < j; ++k)
                v -= L[i * smallSystem + k] * L[j * smallSystem + k];
            L[i * smallSystem + j] = v * inverse[j];
        }
        double d = H[i + int64_t(i) * n] + damping[i];
        if (!(d > 0.0)) // also catches NaN, which the factorisation would carry along
            return false;
        for (int32_t k = 0; k < i; ++k)
            d -= L[i * smallSystem + k] * L[i * smallSystem + k];
        if (!(d > 0.0))
            return false;
        L[i * smallSystem + i] = std::sqrt(d);
        inverse[i] = 1.0 / L[i * smallSystem + i];
    }
    double y[smallSystem];
    for (int32_t i = 0; i < n; ++i) {
        double v = -g[i];
        for (int32_t k = 0; k < i; ++k)
            v -= L[i * smallSystem + k] * y[k];
        y[i] = v * inverse[i];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double v = y[i];
        for (int32_t k = i + 1; k < n; ++k)
            v -= L[k * smallSystem + i] * step[k];
        step[i] = v * inverse[i];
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
    if (n <= smallSystem)
        return solveSmall(H, n, damping, g, step);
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
