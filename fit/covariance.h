// The covariance of the fitted parameters from the curvature at the fit.
#ifndef FIT_COVARIANCE_H
#define FIT_COVARIANCE_H

#include <cstdint>

// factor * inv(H) for H symmetric n x n (column-major), written to cov (n x n). A parameter
// H leaves undetermined gets Inf on the diagonal and NaN elsewhere in its row and column;
// the others get the matching block of the pseudo-inverse. Undetermined: H's diagonal is
// not positive there (or its row is not finite), or H scaled to unit diagonal has an
// eigenvalue <= 1e-10 whose eigenvector has a component of it above 1e-6 in square,
// sought among the parameters whose variance that inflates past 1e10.
void covariance(const double* H, int32_t n, double factor, double* cov);

#endif
