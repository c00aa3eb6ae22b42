// spotfit's fitting engine: damped Gauss-Newton (Levenberg-Marquardt) fits of the
// Gaussian-sum model to one frame or to many small regions, on plain records, with no
// host calls. The entry checks every argument first; the engine only fits.
#ifndef FIT_ENGINE_H
#define FIT_ENGINE_H

#include <cstdint>

// Why a fit stopped. 1, 2, 0 and -1 are the outcomes of a fit that ran; the others mark a
// region that could not be fitted or whose result cannot be trusted.
enum FitExit : int32_t {
    exitFunctionTolerance = 1, // converged: predicted decrease of the negative log-likelihood
                               // below FunctionTolerance, or below what ERR's rounding shows
    exitStepTolerance = 2,     // converged: every step below StepTolerance standard errors
    exitIterationLimit = 0,    // MaxIterations reached
    exitNoDecrease = -1,       // no trial step lowers ERR, while a decrease is still predicted
    exitSpotOffData = -2,      // a spot's centre ended beyond its reach outside the data
    exitDataNotFinite = -3,    // the region's data hold NaN or Inf
    exitDataNegative = -4,     // negative data under a Poisson measure ("idiv", "fidiv")
    exitStartInvalid = -5      // at the start: model <= 0 (Poisson) or ERR not finite
};

// What is fitted: K regions of one shape, back to back. The frame form is K = 1.
struct FitProblem {
    const double* data;     // region k starts at data + k * regionStride, column-major
    int32_t gridSizes[3];   // a region's grid: its first three sizes (1 past its dimensions)
    int64_t regionStride;   // values from one region's start to the next one's
    int32_t method;         // an ErrorMeasure (MSE, IDIV, FIDIV)
    int32_t fitDims;        // D, centre coordinates per spot, 0 to 3
    int32_t numParams;      // 2 + spots * (D + 1)
    int32_t numRegions;     // K >= 1
    const double* start;    // numParams x K, column-major: P0
    // A known background laid out like data (region k at background + k * regionStride),
    // finite and >= 0, added to every point's model: offset + background + spots. ERR, its
    // derivatives, the error bars and the deviance all use that model. Null: none, and the
    // fit is the same doubles as without the field.
    const double* background = nullptr;
};

// How to fit. Masks and bounds hold numParams values shared by every region, or
// numParams x K values (one column per region) when their perRegion flag is set.
// The tolerances do not depend on the data's scale: functionTolerance is in units of
// log-likelihood ("mse": ERR / (2 s2), s2 = ERR / dof), stepTolerance in standard errors.
struct FitOptions {
    int32_t maxIterations = 100;
    double functionTolerance = 1e-9;
    double stepTolerance = 1e-8;
    int32_t threads = 1;              // worker threads, >= 1 (the entry resolves the default)
    const uint8_t* fixed = nullptr;   // nonzero: held at its start value; null: none
    bool fixedPerRegion = false;      // every column leaves the same number of parameters free
    const double* lower = nullptr;    // null: -Inf everywhere
    bool lowerPerRegion = false;
    const double* upper = nullptr;    // null: +Inf everywhere
    bool upperPerRegion = false;
    // Display 'iter': called with one line of text (no newline) per iteration, from the
    // calling thread only, and only when numRegions == 1. Null: nothing is printed.
    void (*printLine)(void* context, const char* line) = nullptr;
    void* printContext = nullptr;
    // Small regions (the small-region path, up to 4096 points): ERR, and "fidiv"'s deviance,
    // from the path's own model rather than spotcost's sweeps wherever that sum's likely
    // distance from spotcost's is below 1e-13 of it (each point's term as spotcost's, the
    // model from separable exponentials), else from the sweeps: within 1e-12 relative of
    // spotcost's ERR. spotfit's batch form (and spotlocalize's) sets it; the frame form
    // keeps spotcost's exact ERR.
    bool modelError = false;
    // Interruption: polled from the calling thread only, before each iteration of a frame's
    // fit and before each region the calling thread fits in a batch (the other workers
    // stop at their next region). Once it returns true the fit stops: fitRegions frees what
    // it holds and returns false, as when memory runs out. Null: never polled.
    bool (*interrupted)(void* context) = nullptr;
    void* interruptContext = nullptr;
};

// Where the results go: arrays the caller owns, each null when not wanted.
struct FitResults {
    double* params;            // numParams x K: P
    double* stderrs;           // numParams x K: 0 for fixed parameters
    double* cov;               // numFree x numFree x K: covariance of the free parameters
    int32_t* iterations;       // K: accepted steps
    int32_t* evaluations;      // K: error evaluations
    int32_t* exitflag;         // K: a FitExit
    double* err;               // K: spotcost's exact ERR at P (see FitOptions::modelError)
    double* deviance;          // K: "idiv"/"fidiv": 2 x I-divergence at P; "mse": NaN
    double* dof;               // K: points - free parameters
    double* pValue;            // K: "idiv"/"fidiv": chi-square upper tail of deviance on dof; "mse": NaN
    double* residualVariance;  // K: "mse": ERR / dof; "idiv"/"fidiv": NaN
};

// Bounds. A free parameter starts at its P0 value moved into [lower, upper]; every step is
// projected onto that box, and the width must stay > 0 besides. A free parameter is held
// ("active") while it sits on a bound and the gradient pushes it outwards; the step, the
// convergence tests (exitflag 1 and 2) and the error bars are then worked out over the
// other free parameters, as if the held ones were fixed at their bound: a held parameter
// gets stderr 0 and zeros in its row and column of cov, and dof counts only the free
// parameters not held. Fixed parameters keep their P0 values, bounds or not.
//
// Spot off the data (exitflag -2): a spot with a free amplitude or centre coordinate whose
// centre ends more than 2 * sqrt(width) before the first or past the last grid index of a
// fitted dimension (centres count from floor(size / 2), as in spotcost). It overrides
// every other outcome of a fit that ran.
//
// A region that cannot be fitted (regionFault) gets its P0 as P, 0 iterations and
// evaluations, NaN for ERR, cov, stderr of free parameters (0 for fixed ones), deviance,
// pValue and residualVariance; dof as for a fit.
//
// Fits every region. Returns false only when memory ran out or the fit was interrupted,
// before or while fitting; the results are then incomplete and must not be handed out. The
// curvature is dense: a fit of more than 11,585 parameters (numParams^2 > 2^27) counts as out of
// memory.
bool fitRegions(const FitProblem& problem, const FitOptions& options, const FitResults& results);

// Whether region k can be fitted at its start: 0, or exitDataNotFinite, exitDataNegative
// or exitStartInvalid. The frame form refuses such a frame before any work; the batch
// form reports it as the region's exitflag.
int32_t regionFault(const FitProblem& problem, const FitOptions& options, int32_t region);

// The cores this process may run on (at least 1): the default of the Threads option.
int32_t availableCores();

#endif
