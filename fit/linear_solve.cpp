#include "linear_solve.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

namespace {

// A holds H + diag(damping): its Cholesky factor, then the step.
template <class Factor, class Matrix, class Vector>
bool factorAndSolve(Matrix& A, int32_t n, const double* g, double* step, Vector& x) {
    for (int32_t j = 0; j < n; ++j)
        if (!(A(j, j) > 0.0)) // also catches NaN, which the factorisation would carry along
            return false;
    Factor factor(A);
    if (factor.info() != Eigen::Success)
        return false;
    x = -Eigen::Map<const Eigen::VectorXd>(g, n);
    factor.solveInPlace(x);
    for (int32_t j = 0; j < n; ++j)
        if (!std::isfinite(step[j]))
            return false;
    return true;
}

// Small systems (a region's few spots, every fit's common case) at fixed sizes: the
// factorisation unrolled, nothing on the heap.
template <int N>
bool solveFixed(const double* H, const double* damping, const double* g, double* step) {
    Eigen::Matrix<double, N, N> A = Eigen::Map<const Eigen::Matrix<double, N, N>>(H);
    A.diagonal() += Eigen::Map<const Eigen::Matrix<double, N, 1>>(damping);
    Eigen::Map<Eigen::Matrix<double, N, 1>> x(step);
    return factorAndSolve<Eigen::LLT<Eigen::Ref<Eigen::Matrix<double, N, N>>>>(A, N, g, step, x);
}

} // namespace

bool dampedSolve(const double* H, int32_t n, const double* damping, const double* g,
                 double* step, double* work) {
    switch (n) {
    case 0:
        return true;
    case 1:
        return solveFixed<1>(H, damping, g, step);
    case 2:
        return solveFixed<2>(H, damping, g, step);
    case 3:
        return solveFixed<3>(H, damping, g, step);
    case 4:
        return solveFixed<4>(H, damping, g, step);
    case 5:
        return solveFixed<5>(H, damping, g, step);
    case 6:
        return solveFixed<6>(H, damping, g, step);
    default:
        break;
    }
    Eigen::Map<Eigen::MatrixXd> A(work, n, n);
    A = Eigen::Map<const Eigen::MatrixXd>(H, n, n);
    A.diagonal() += Eigen::Map<const Eigen::VectorXd>(damping, n);
    Eigen::Map<Eigen::VectorXd> x(step, n);
    return factorAndSolve<Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>>>(A, n, g, step, x);
}
