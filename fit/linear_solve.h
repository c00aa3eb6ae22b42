// The linear solve of a damped Gauss-Newton step. Dense Cholesky for now; kept apart so
// that a frame's solve can become sparse without touching the loop.
#ifndef FIT_LINEAR_SOLVE_H
#define FIT_LINEAR_SOLVE_H

#include <cstdint>

// Solves (H + diag(damping)) * step = -g, H symmetric n x n column-major. Returns false
// when the damped matrix is not numerically positive definite or the step is not finite.
// work holds n * n doubles.
bool dampedSolve(const double* H, int32_t n, const double* damping, const double* g,
                 double* step, double* work);

#endif
