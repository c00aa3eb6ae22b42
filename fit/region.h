// What the damped loop needs from an evaluation path, and the loop itself: one region's
// fit from its start to its results, on plain arrays the caller owns.
#ifndef FIT_REGION_H
#define FIT_REGION_H

#include "sweeps.h"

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
    int32_t threads = 1;  // threads one evaluation of this region may take
    const double* background = nullptr; // laid out like data, added to the model; null: none
};

// An evaluation path: how ERR, GRAD and CURV are worked out for one region.
// A frame's curvature as blocks (SparseCurvature: the global rows, each spot's block and
// the blocks of the pairs of spots close enough to couple), with the storage behind it.
struct FrameCurvature {
    std::vector<double> globalRows, spotBlocks, pairBlocks;
    std::vector<int32_t> pairSpots;
    SparseCurvature view{nullptr, nullptr, nullptr, nullptr, 0, 0};
};

class ErrorPath {
public:
    virtual ~ErrorPath() = default;
    // ERR at p as the path computes it (exactness not promised), and whether p is a
    // valid point: a finite ERR and, for the Poisson measures, a model > 0 everywhere.
    virtual double trial(const double* p, bool& valid) = 0;
    // GRAD (numParams) and CURV (numParams x numParams, symmetric, column-major) at p.
    virtual void derivatives(const double* p, double* grad, double* curv) = 0;
    // GRAD and CURV as blocks, for frames whose dense curvature would be large; only the
    // sweeps' path gives them (see usesBlockCurvature).
    virtual void sparseDerivatives(const double* p, double* grad, FrameCurvature& curv) {
        (void)p;
        (void)grad;
        (void)curv;
    }
    // The same path for another region of the same shape and method, as if new (background
    // may be null).
    virtual void retarget(const double* data, const double* background) = 0;
    // Whether trial gives spotcost's exact ERR, bit for bit.
    virtual bool exactTrials() const { return false; }
    // The path's own model at p (numPoints values, background included), and the model's
    // derivatives there (numParams rows of numPoints values, row r in parameter r); null
    // where the path keeps none (the sweeps' path). Valid until the path's next call.
    virtual const double* modelValues(const double* p) {
        (void)p;
        return nullptr;
    }
    virtual const double* modelDerivatives(const double* p) {
        (void)p;
        return nullptr;
    }
    // sum_i w[i] J_i J_i' (numParams x numParams, column-major) for J_i the model's
    // derivatives at point i at p, w one weight a point; false where the path keeps no
    // model (the sweeps' path).
    virtual bool weightedCurvature(const double* p, const double* w, double* out) {
        (void)p;
        (void)w;
        (void)out;
        return false;
    }
    // ERR under `method` from modelValues(p), each point's term as spotcost's, and in bound
    // the size of its likely distance from spotcost's ERR (the sum's rounding, and each
    // term's change with the two models' last bits). Only where modelValues is not null.
    virtual double errorOfModel(const double* p, int32_t method, double& bound) {
        (void)p;
        (void)method;
        bound = 0.0;
        return 0.0;
    }
};

// spotcost's exact ERR at p under `method`, through its sweeps; peakTable holds
// numParams - 2 doubles (at least 1).
double sweepError(const RegionData& region, int32_t method, const double* p, double* peakTable);

// The sweeps' path (any grid), and the small-region path (separable exponentials).
ErrorPath* newFramePath(const RegionData& region);
ErrorPath* newSmallPath(const RegionData& region);
// Whether the small-region path takes a region of this shape.
bool smallPathFits(const int32_t sizes[3], int32_t numParams);
// Whether a region of this shape keeps its curvature as blocks and solves by clusters of
// spots: frames with many parameters, whose dense curvature would grow with their square.
bool usesBlockCurvature(const RegionData& shape);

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
    bool modelError = false; // ERR (and "fidiv"'s deviance) from the path's model, where it keeps one
    // Polled before each iteration (null: never); true stops the fit by FitInterrupted.
    bool (*interrupted)(void* context) = nullptr;
    void* interruptContext = nullptr;
};

// Thrown when a fit is interrupted; everything the fit held is freed as it unwinds.
struct FitInterrupted {};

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

// A worker's scratch, reused from region to region of one shape: the path and the loop's
// arrays. Every region's fit starts from a clean state, so the results do not depend on
// what was fitted before.
struct FitScratch;
FitScratch* newFitScratch(const RegionData& shape);
void deleteFitScratch(FitScratch* scratch);
// The scratch's path, turned to region's data.
ErrorPath& scratchPath(FitScratch& scratch, const RegionData& region);
// numParams doubles of scratch for checkRegion.
double* scratchParams(FitScratch& scratch);

// Fits one region from start (numParams values) on the scratch's path, turned to this
// region, and fills its slots. May throw std::bad_alloc or FitInterrupted, nothing else.
void fitRegion(const RegionData& region, const RegionSettings& settings, const double* start,
               FitScratch& scratch, const RegionSlots& slots);

// Refits the spots `spots` (indices into the frame's peak records) of a frame at p on a
// window of the data around them, every other parameter held, under settings' masks and
// bounds; writes their new values into p. With heldAsBackground the held spots of
// amplitude >= 0 enter the window's fit as a known background rather than as held
// parameters (a dense frame's windows hold dozens of them). False (p untouched) when the
// window would be a large share of the frame or its fit fails.
bool refitWindow(const RegionData& frame, const RegionSettings& settings,
                 const std::vector<int32_t>& spots, double* p, bool heldAsBackground);

// Fills the slots of a region that cannot be fitted: its start as P, the fault as exitflag,
// NaN for the figures that need a fit.
void faultRegion(const RegionData& region, const RegionSettings& settings, const double* start,
                 int32_t fault, const RegionSlots& slots);

// Whether the region can be fitted at start: 0 or a negative FitExit. ERR and the model's
// sign at the start are those of path; p receives the start moved into the bounds.
int32_t checkRegion(const RegionData& region, const RegionSettings& settings, const double* start,
                    ErrorPath& path, double* p);

// The start moved into the box [lower, upper] for the free parameters.
void clampStart(const RegionData& region, const RegionSettings& settings, const double* start,
                double* p);

#endif
