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

// The common case of a few parameters, every one determined: H scaled to unit diagonal,
// factored (L L') and inverted on the stack, as the general path below does it through the
// library (whose set-up outweighs the arithmetic at these sizes). False where any parameter
// may be undetermined (a diagonal not positive, a value not finite, a variance past 1e10
// of the scaled one): the general path decides those.
constexpr int32_t smallCovariance = 8;

bool determinedCovariance(const double* H, int32_t n, double factor, double* cov) {
    double s[smallCovariance], A[smallCovariance * smallCovariance];
    double L[smallCovariance * smallCovariance], inverseL[smallCovariance * smallCovariance];
    for (int32_t i = 0; i < n; ++i) {
        if (!(H[i + i * n] > 0.0))
            return false;
        s[i] = std::sqrt(H[i + i * n]);
    }
    for (int32_t b = 0; b < n; ++b)
        for (int32_t a = 0; a < n; ++a) {
            const double ab = H[a + b * n] / (s[a] * s[b]), ba = H[b + a * n] / (s[b] * s[a]);
            if (!std::isfinite(ab) || !std::isfinite(ba))
                return false;
            A[a + b * n] = (ab + ba) / 2.0;
        }
    // A = L L', L lower (column-major).
    for (int32_t j = 0; j < n; ++j) {
        double d = A[j + j * n];
        for (int32_t k = 0; k < j; ++k)
            d -= L[j + k * n] * L[j + k * n];
        if (!(d > 0.0))
            return false;
        const double pivot = std::sqrt(d);
        L[j + j * n] = pivot;
        for (int32_t i = j + 1; i < n; ++i) {
            double v = A[i + j * n];
            for (int32_t k = 0; k < j; ++k)
                v -= L[i + k * n] * L[j + k * n];
            L[i + j * n] = v / pivot;
        }
    }
    // inv(L), lower, column by column; then inv(A) = inv(L)' inv(L).
    for (int32_t j = 0; j < n; ++j) {
        inverseL[j + j * n] = 1.0 / L[j + j * n];
        for (int32_t i = j + 1; i < n; ++i) {
            double v = 0.0;
            for (int32_t k = j; k < i; ++k)
                v += L[i + k * n] * inverseL[k + j * n];
            inverseL[i + j * n] = -v / L[i + i * n];
        }
    }
    for (int32_t b = 0; b < n; ++b)
        for (int32_t a = b; a < n; ++a) {
            double v = 0.0;
            for (int32_t k = a; k < n; ++k)
                v += inverseL[k + a * n] * inverseL[k + b * n];
            if (!std::isfinite(v) || (a == b && v > 1e10))
                return false;
            A[a + b * n] = v;
        }
    for (int32_t b = 0; b < n; ++b)
        for (int32_t a = b; a < n; ++a) {
            const double v = factor * (A[a + b * n] / (s[a] * s[b]));
            cov[a + b * n] = v;
            cov[b + a * n] = v;
        }
    return true;
}

} // namespace

void covariance(const double* H, int32_t n, double factor, double* cov) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    if (n <= 0)
        return;
    if (n <= smallCovariance && determinedCovariance(H, n, factor, cov))
        return;
    Eigen::Map<const MatrixXd> curv(H, n, n);
    std::vector<int32_t> known;
    for (int32_t i = 0; i < n; ++i) {
        bool usable = curv(i, i) > 0.0;
        for (int32_t j = 0; usable && j < n; ++j)
            usable = std::isfinite(curv(i, j)) && std::isfinite(curv(j, i));
        if (usable)
            known.push_back(i);
    }
    // H scaled to unit diagonal. A curvature that is not positive semi-definite can
    // overflow there; a parameter whose scaled row is not finite counts as undetermined.
    MatrixXd S;
    Eigen::VectorXd s;
    for (int pass = 0; pass < 2; ++pass) {
        const int32_t count = int32_t(known.size());
        s.resize(count);
        for (int32_t a = 0; a < count; ++a)
            s(a) = std::sqrt(curv(known[a], known[a]));
        S.resize(count, count);
        for (int32_t b = 0; b < count; ++b)
            for (int32_t a = 0; a < count; ++a)
                S(a, b) = curv(known[a], known[b]) / (s(a) * s(b));
        std::vector<int32_t> finiteRows;
        for (int32_t a = 0; a < count; ++a)
            if (S.row(a).allFinite() && S.col(a).allFinite())
                finiteRows.push_back(known[a]);
        if (finiteRows.size() == known.size())
            break;
        known = finiteRows;
    }
    const Eigen::Index m = S.rows();

    MatrixXd inverse;
    bool solved = m == 0 || inversePd(S, inverse);
    std::vector<char> determined(size_t(m), 1);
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
        Eigen::SelfAdjointEigenSolver<MatrixXd> eig;
        if (numSuspects > 0)
            eig.compute(sub);
        std::vector<int32_t> flat;
        if (numSuspects > 0 && eig.info() == Eigen::Success)
            for (int32_t j = 0; j < numSuspects; ++j)
                if (eig.eigenvalues()(j) <= 1e-10)
                    flat.push_back(j);
        MatrixXd N = MatrixXd::Zero(m, Eigen::Index(flat.size()));
        for (size_t f = 0; f < flat.size(); ++f)
            for (int32_t a = 0; a < numSuspects; ++a)
                N(suspects[a], Eigen::Index(f)) = eig.eigenvectors()(a, flat[f]);
        for (int32_t a = 0; a < m; ++a) {
            double weight = 0.0;
            for (size_t f = 0; f < flat.size(); ++f)
                weight += N(a, Eigen::Index(f)) * N(a, Eigen::Index(f));
            determined[size_t(a)] = weight <= 1e-6;
        }
        bool haveInverse = solved;
        if (!flat.empty()) {
            // pinv(S) = inv(S + N*N') - N*N' for N spanning the flat directions.
            const MatrixXd NN = N * N.transpose();
            haveInverse = inversePd(S + NN, inverse);
            if (haveInverse)
                inverse -= NN;
        }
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
                Eigen::VectorXd flatWeight = Eigen::VectorXd::Zero(S.rows());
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
            const double mean = (out(a, b) + out(b, a)) / 2.0;
            out(a, b) = mean;
            out(b, a) = mean;
        }
}
