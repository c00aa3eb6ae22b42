// What the damped loop needs from an evaluation path, and the loop itself: one region's
// fit from its start to its results, on plain arrays the caller owns.
#ifndef FIT_REGION_H
#define FIT_REGION_H

#include <cstdint>
#include <vector>

// One region's data and grid as the paths read them.
struct RegionData {
    const double* data;   // the region's values, column-major
    int32_t sizes[3];     // its grid
    int64_t numPoints;    // sizes[0] * sizes[1] * sizes[2]
    int32_t method;       // an ErrorMeasure
    int32_t fitDims;      // D
    int32_t numParams;
};

// An evaluation path: how ERR, GRAD and CURV are worked out for one region.
class ErrorPath {
public:
    virtual ~ErrorPath() = default;
    // ERR at p as the path computes it (exactness not promised), and whether p is a
    // valid point: a finite ERR and, for the Poisson measures, a model > 0 everywhere.
    virtual double trial(const double* p, bool& valid) = 0;
    // GRAD (numParams) and CURV (numParams x numParams, symmetric, column-major) at p.
    virtual void derivatives(const double* p, double* grad, double* curv) = 0;
};

// spotcost's exact ERR at p under `method`, through its sweeps; peakTable holds
// numParams - 2 doubles (at least 1).
double sweepError(const RegionData& region, int32_t method, const double* p, double* peakTable);

// The sweeps' path (any grid), and the small-region path (separable exponentials).
ErrorPath* newFramePath(const RegionData& region);
ErrorPath* newSmallPath(const RegionData& region);
// Whether the small-region path takes a region of this shape.
bool smallPathFits(const int32_t sizes[3], int32_t numParams);

// Settings of one region's fit: masks and bounds hold numParams values (bounds may be
// null: unbounded).
struct RegionSettings {
    int32_t maxIterations;
    double functionTolerance;
    double stepTolerance;
    const uint8_t* fixed; // null: none
    const double* lower;  // null: -Inf
    const double* upper;  // null: +Inf
    void (*printLine)(void* context, const char* line);
    void* printContext;
};

// What one fit gives: the caller's slots for region k, any of them null.
struct RegionSlots {
    double* params;
    double* stderrs;
    double* cov;
    int32_t* iterations;
    int32_t* evaluations;
    int32_t* exitflag;
    double* err;
    double* deviance;
    double* dof;
    double* pValue;
    double* residualVariance;
};

// The path a region of this shape takes: the small-region path or the sweeps'. The
// choice depends on the shape alone, so a region gives the same doubles alone or in a batch.
ErrorPath* newErrorPath(const RegionData& region);

// Fits one region from start (numParams values) on path, built for this region, and fills
// its slots. May throw std::bad_alloc, nothing else.
void fitRegion(const RegionData& region, const RegionSettings& settings, const double* start,
               ErrorPath& path, const RegionSlots& slots);

// Fills the slots of a region that cannot be fitted: its start as P, the fault as exitflag,
// NaN for the figures that need a fit.
void faultRegion(const RegionData& region, const RegionSettings& settings, const double* start,
                 int32_t fault, const RegionSlots& slots);

// Whether the region can be fitted at start: 0 or a negative FitExit. ERR and the model's
// sign at the start are those of path.
int32_t checkRegion(const RegionData& region, const RegionSettings& settings, const double* start,
                    ErrorPath& path);

// The start moved into the box [lower, upper] for the free parameters.
void clampStart(const RegionData& region, const RegionSettings& settings, const double* start,
                double* p);

#endif
