// One molecule over many frames: localisations in nearby frames close enough to each other
// are joined into one, on plain records with no host calls. The entry checks every
// argument first; this only links and merges.
#ifndef POST_LINK_H
#define POST_LINK_H

#include <cstdint>

// The table, as spotlocalize gives it: 1-based frames and positions in camera pixels.
struct LinkProblem {
    int64_t count;
    int32_t dims;                 // D: 1, 2 or 3
    const double* frame;          // count: whole numbers
    const double* position;       // count x D, column-major
    const double* positionStderr; // count x D: standard errors, > 0
    const double* photons;        // count, or null
    const double* photonsStderr;  // count, or null
    double maxDistance;           // px; NaN: each pair's own, from the standard errors
    int64_t maxDark;              // frames a molecule may miss between two localisations, >= 0
};

// What each molecule gets: arrays the caller owns, numMolecules rows each (found by
// linkLocalisations), column-major for the D columns.
struct LinkResults {
    int64_t* molecule; // count: the molecule (zero-based) of each localisation
    int64_t numMolecules;
    double* position;       // M x D: the precision-weighted mean, sum(x / s^2) / sum(1 / s^2)
    double* positionStderr; // M x D: 1 / sqrt(sum(1 / s^2))
    double* firstFrame;     // M
    double* length;         // M: last frame - first frame + 1
    double* count;          // M: localisations joined
    double* photons;        // M: their sum (null when not wanted)
    double* photonsStderr;  // M: sqrt of the sum of squares (null when not wanted)
};

enum LinkStatus : int32_t { linkOk = 0, linkOutOfMemory = 1 };

// Frame by frame in increasing order, each localisation either continues a molecule or
// starts one. A molecule can be continued in frame f when its last localisation is in
// frame f - 1 - MaxDark or later (before f), by a localisation close to the molecule's
// position so far (its precision-weighted mean): within maxDistance, or, when maxDistance
// is NaN, with sum over dimensions of (x - m)^2 / (s_x^2 + s_m^2) at most the 0.999
// quantile of a chi-square of D degrees of freedom (10.83, 13.82, 16.27 for D = 1, 2, 3),
// s_x and s_m the standard errors of the localisation and of the mean. Within a frame the
// pairs that qualify are taken closest first (the sum above, or the distance; ties by
// molecule, then by table order), each molecule and each localisation at most once.
// Molecules are numbered by their first localisation (by frame, then table order).
// A localisation whose position or standard errors are not finite is a molecule alone.
// Deterministic: the same inputs give the same results.
//
// linkLocalisations fills molecule and numMolecules; mergeMolecules, given those, fills
// the rest (any of them may be null).
int32_t linkLocalisations(const LinkProblem& problem, LinkResults& results);
void mergeMolecules(const LinkProblem& problem, const LinkResults& results);

#endif
