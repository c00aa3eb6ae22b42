/*
 * Builds the damped matrix in work, factors it there and solves in step, so H stays intact for
 * another try with different damping.
 */
#include "linear_solve.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

bool dampedSolve(const double* H, int32_t n, const double* damping, const double* g,
                 double* step, double* work) {
    if (n == 0)
        return true;
    Eigen::Map<Eigen::MatrixXd> A(work, n, n);
    A = Eigen::Map<const Eigen::MatrixXd>(H, n, n);
    A.diagonal() += Eigen::Map<const Eigen::VectorXd>(damping, n);
    for (int32_t j = 0; j < n; ++j)
        if (!(A(j, j) > 0.0)) // also catches NaN, which the factorisation would carry along
            return false;
    // The Ref makes Eigen factor in place: work holds the factor afterwards, not the damped
    // matrix.
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> factor(A);
    if (factor.info() != Eigen::Success)
        return false;
    Eigen::Map<Eigen::VectorXd> x(step, n);
    x = -Eigen::Map<const Eigen::VectorXd>(g, n);
    factor.solveInPlace(x);
    // A tiny pivot can factor and still overflow here: 1e-300 undamped with g = 1e10 gives -1e310,
    // which is -Inf.
    for (int32_t j = 0; j < n; ++j)
        if (!std::isfinite(step[j]))
            return false;
    return true;
}
