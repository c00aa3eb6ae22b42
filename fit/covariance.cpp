/*
 * Inverts a symmetric curvature matrix that may be singular and scales the result to a covariance.
 * Usable parameters are picked, scaled to unit diagonal and inverted by Cholesky; only when that
 * fails or leaves a variance past 1e10 are flat directions sought by eigen-decomposition. Those
 * directions are taken out of the inverse and decide which parameters are undetermined. The last
 * steps undo the scaling, mark the undetermined rows and columns, and make the result symmetric.
 */
#include "covariance.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Eigen::MatrixXd;

// The inverse of a symmetric matrix through its Cholesky factor; false when it is not
// numerically positive definite.
bool inversePd(const MatrixXd& S, MatrixXd& inverse) {
    const MatrixXd symmetric = (S + S.transpose()) / 2.0;
    // Written as !(x > 0) so that a NaN on the diagonal is rejected too.
    for (Eigen::Index j = 0; j < symmetric.rows(); ++j)
        if (!(symmetric(j, j) > 0.0))
            return false;
    Eigen::LLT<MatrixXd> factor(symmetric);
    if (factor.info() != Eigen::Success)
        return false;
    inverse = factor.solve(MatrixXd::Identity(S.rows(), S.cols()));
    // The solve can overflow after a successful factorisation; inverse is then already
    // overwritten, so callers must test the result before using it.
    return inverse.allFinite();
}

} // namespace

void covariance(const double* H, int32_t n, double factor, double* cov) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    if (n <= 0)
        return;
    Eigen::Map<const MatrixXd> curv(H, n, n);
    std::vector<int32_t> known;
    for (int32_t i = 0; i < n; ++i) {
        // A NaN at (2, 5) drops both parameter 2 and parameter 5, because the row and the column
        // of each are checked.
        bool usable = curv(i, i) > 0.0;
        for (int32_t j = 0; usable && j < n; ++j)
            usable = std::isfinite(curv(i, j)) && std::isfinite(curv(j, i));
        if (usable)
            known.push_back(i);
    }
    const int32_t m = int32_t(known.size());
    Eigen::VectorXd s(m);
    for (int32_t a = 0; a < m; ++a)
        s(a) = std::sqrt(curv(known[a], known[a]));
    // Unit diagonal makes the 1e-10 and 1e10 limits independent of the parameters' units. With H =
    // [4 2; 2 9], s = (2, 3) and the off-diagonal entry becomes 2 / 6 = 1/3.
    MatrixXd S(m, m);
    for (int32_t b = 0; b < m; ++b)
        for (int32_t a = 0; a < m; ++a)
            S(a, b) = curv(known[a], known[b]) / (s(a) * s(b));

    MatrixXd inverse;
    bool solved = m == 0 || inversePd(S, inverse);
    std::vector<char> determined(size_t(m), 1);
    // An eigenvalue v adds (squared component) / v to a variance: 1e-11 with a squared component
    // of 0.5 gives 5e10 and is caught here.
    if (m > 0 && (!solved || inverse.diagonal().maxCoeff() > 1e10)) {
        // The flat directions (eigenvalue <= 1e-10 of S, which has unit diagonal) lie among
        // the parameters whose variance is inflated past 1e10; S shifted by 1e-12 finds
        // those when S itself is not numerically positive definite.
        std::vector<int32_t> suspects;
        if (solved) {
            for (int32_t a = 0; a < m; ++a)
                if (inverse(a, a) > 1e10)
                    suspects.push_back(a);
        } else {
            MatrixXd shifted;
            const bool shiftedSolved =
                inversePd(S + 1e-12 * MatrixXd::Identity(m, m), shifted);
            for (int32_t a = 0; a < m; ++a)
                if (!shiftedSolved || shifted(a, a) > 1e10)
                    suspects.push_back(a);
        }
        const int32_t numSuspects = int32_t(suspects.size());
        MatrixXd sub(numSuspects, numSuspects);
        for (int32_t b = 0; b < numSuspects; ++b)
            for (int32_t a = 0; a < numSuspects; ++a)
                sub(a, b) = S(suspects[a], suspects[b]);
        Eigen::SelfAdjointEigenSolver<MatrixXd> eig(sub);
        std::vector<int32_t> flat;
        if (eig.info() == Eigen::Success)
            for (int32_t j = 0; j < numSuspects; ++j)
                if (eig.eigenvalues()(j) <= 1e-10)
                    flat.push_back(j);
        MatrixXd N = MatrixXd::Zero(m, Eigen::Index(flat.size()));
        for (size_t f = 0; f < flat.size(); ++f)
            for (int32_t a = 0; a < numSuspects; ++a)
                N(suspects[a], Eigen::Index(f)) = eig.eigenvectors()(a, flat[f]);
        // The row's squared norm is the parameter's share in the flat directions. For S = [1 1; 1
        // 1] the flat vector is (1, -1) / sqrt(2), so both parameters get 0.5 and are
        // undetermined.
        for (int32_t a = 0; a < m; ++a)
            determined[size_t(a)] = N.row(a).squaredNorm() <= 1e-6;
        bool haveInverse = solved;
        if (!flat.empty()) {
            // pinv(S) = inv(S + N*N') - N*N' for N spanning the flat directions.
            const MatrixXd NN = N * N.transpose();
            // Adding N*N' lifts the flat eigenvalues from about 0 to about 1, so Cholesky can
            // work; subtracting it afterwards removes that 1 again.
            haveInverse = inversePd(S + NN, inverse);
            if (haveInverse)
                inverse -= NN;
        }
        // Reached when Cholesky failed and no flat direction was found, or when the lifted matrix
        // failed too. The marks set from the suspects are dropped and redone from all eigenvectors
        // of S.
        if (!haveInverse) {
            Eigen::SelfAdjointEigenSolver<MatrixXd> whole(S);
            inverse = MatrixXd::Zero(m, m);
            for (int32_t a = 0; a < m; ++a)
                determined[size_t(a)] = 1;
            if (whole.info() != Eigen::Success) {
                for (int32_t a = 0; a < m; ++a)
                    determined[size_t(a)] = 0;
            } else {
                const Eigen::VectorXd& values = whole.eigenvalues();
                const MatrixXd& V = whole.eigenvectors();
                Eigen::VectorXd flatWeight = Eigen::VectorXd::Zero(m);
                for (int32_t j = 0; j < m; ++j) {
                    if (values(j) <= 1e-10)
                        flatWeight += V.col(j).cwiseAbs2();
                    else
                        inverse += V.col(j) * (1.0 / values(j)) * V.col(j).transpose();
                }
                for (int32_t a = 0; a < m; ++a)
                    determined[size_t(a)] = flatWeight(a) <= 1e-6;
            }
        }
    }

    Eigen::Map<MatrixXd> out(cov, n, n);
    out.setConstant(notANumber);
    for (int32_t b = 0; b < m; ++b)
        for (int32_t a = 0; a < m; ++a)
            out(known[a], known[b]) = factor * (inverse(a, b) / (s(a) * s(b)));
    std::vector<char> undetermined(size_t(n), 1);
    for (int32_t a = 0; a < m; ++a)
        if (determined[size_t(a)])
            undetermined[size_t(known[a])] = 0;
    for (int32_t i = 0; i < n; ++i)
        if (undetermined[size_t(i)]) {
            out.row(i).setConstant(notANumber);
            out.col(i).setConstant(notANumber);
        }
    for (int32_t i = 0; i < n; ++i)
        if (undetermined[size_t(i)])
            out(i, i) = inf;
    // (cov + cov') / 2, entry by entry as the pair's mean.
    for (int32_t b = 0; b < n; ++b)
        for (int32_t a = b; a < n; ++a) {
            // Inf stays Inf and NaN stays NaN under the mean, so the marks survive.
            const double mean = (out(a, b) + out(b, a)) / 2.0;
            out(a, b) = mean;
            out(b, a) = mean;
        }
}
