// Linking frame by frame, closest pairs first; merging by precision weights.
#include "link.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <tuple>
#include <vector>

namespace {

// The 0.999 quantile of a chi-square of 1, 2 and 3 degrees of freedom.
const double chiSquare999[3] = {10.827566170662733, 13.815510557964274, 16.266236196238129};

// A molecule that can still be continued. Its position is not stored: along dimension d it is
// weighted[d] / weight[d], with variance 1 / weight[d], so joining a localisation takes two
// additions per dimension. For example x = 5.0 with s = 0.1 and x = 5.5 with s = 0.2 give weights
// 100 and 25, a mean of 637.5 / 125 = 5.1 and a standard error of 1 / sqrt(125) = 0.089.
struct Track {
    int64_t id;
    double lastFrame;
    double weight[3];   // sum of 1 / s^2 per dimension
    double weighted[3]; // sum of x / s^2
};

struct Candidate {
    double score;
    int64_t track; // index into the active tracks
    int64_t local; // index into the frame's localisations
};

// Sweeps the table once by frame. Each frame drops expired molecules, collects candidate pairs,
// takes them greedily by score, then updates or starts molecules. Candidates and matches are
// indices into active, so nothing may be removed from it or reordered between collecting the pairs
// and the update.
int32_t link(const LinkProblem& problem, LinkResults& results) {
    const int64_t count = problem.count;
    const int dims = problem.dims;
    const bool ownDistance = std::isnan(problem.maxDistance);
    // Scores are squared, so a maxDistance of 2 px becomes a limit of 4.
    const double limit =
        ownDistance ? chiSquare999[dims - 1] : problem.maxDistance * problem.maxDistance;
    auto at = [&](const double* column, int64_t i, int d) { return column[i + d * count]; };
    // A localisation that fails this gets a number but no Track, which keeps NaN and division by
    // zero out of the running sums.
    auto valid = [&](int64_t i) {
        for (int d = 0; d < dims; ++d)
            if (!std::isfinite(at(problem.position, i, d)) ||
                !std::isfinite(at(problem.positionStderr, i, d)) ||
                !(at(problem.positionStderr, i, d) > 0.0))
                return false;
        return true;
    };

    std::vector<int64_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // The sort must be stable: table order within a frame decides both the numbering and the last
    // tie-break.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return problem.frame[a] < problem.frame[b]; });

    std::vector<Track> active, kept;
    std::vector<std::pair<double, int64_t>> byRow; // mean row, index into active
    std::vector<Candidate> candidates;
    std::vector<int64_t> frameLocals, matched;
    std::vector<char> trackTaken;
    int64_t nextId = 0;
    for (size_t start = 0; start < order.size();) {
        const double frame = problem.frame[order[start]];
        size_t end = start;
        // A NaN frame would not equal even itself, end would stay at start and the loop would not
        // advance, so frames must be finite.
        while (end < order.size() && problem.frame[order[end]] == frame)
            ++end;
        frameLocals.assign(order.begin() + int64_t(start), order.begin() + int64_t(end));

        // Molecules whose last localisation is too long ago are finished.
        kept.clear();
        // In frame 10 with maxDark 2, a molecule last seen in frame 7 stays (8 and 9 missed) and
        // one last seen in frame 6 goes.
        for (const Track& t : active)
            if (t.lastFrame >= frame - 1.0 - double(problem.maxDark))
                kept.push_back(t);
        active.swap(kept);

        // Pairs within reach, found through the molecules sorted by their mean row.
        byRow.clear();
        double widestRow = 0.0; // the largest variance of a molecule's mean row
        for (size_t k = 0; k < active.size(); ++k) {
            byRow.emplace_back(active[k].weighted[0] / active[k].weight[0], int64_t(k));
            widestRow = std::max(widestRow, 1.0 / active[k].weight[0]);
        }
        std::sort(byRow.begin(), byRow.end());
        candidates.clear();
        for (size_t l = 0; l < frameLocals.size(); ++l) {
            const int64_t i = frameLocals[l];
            if (!valid(i))
                continue;
            const double row = at(problem.position, i, 0);
            const double sRow = at(problem.positionStderr, i, 0);
            // The row term alone must not exceed the limit, so the row gap is at most sqrt(limit *
            // (s^2 + the molecule's variance)). Taking the widest variance of the active molecules
            // makes one window that misses no qualifying pair; the full score then decides.
            const double reach =
                ownDistance ? std::sqrt(limit * (widestRow + sRow * sRow)) : problem.maxDistance;
            // Index -1 sorts before each real index, so a molecule whose mean row is exactly row -
            // reach is still found.
            auto first = std::lower_bound(byRow.begin(), byRow.end(),
                                          std::make_pair(row - reach, int64_t(-1)));
            for (auto it = first; it != byRow.end() && it->first <= row + reach; ++it) {
                const Track& t = active[size_t(it->second)];
                double score = 0.0;
                for (int d = 0; d < dims; ++d) {
                    const double gap = at(problem.position, i, d) - t.weighted[d] / t.weight[d];
                    if (ownDistance) {
                        const double s = at(problem.positionStderr, i, d);
                        // A gap of 0.3 px with s = 0.1 and a mean's variance of 0.01 scores 0.09 /
                        // 0.02 = 4.5, within the limit of 10.83 for one dimension; a gap of 0.5 px
                        // scores 12.5 and is not.
                        score += gap * gap / (s * s + 1.0 / t.weight[d]);
                    } else {
                        score += gap * gap;
                    }
                }
                if (score <= limit)
                    candidates.push_back({score, it->second, int64_t(l)});
            }
        }
        // Molecule id and table order break ties, so no two candidates compare equal and the
        // result does not depend on how std::sort treats equals.
        std::sort(candidates.begin(), candidates.end(),
                  [&](const Candidate& a, const Candidate& b) {
                      return std::make_tuple(a.score, active[size_t(a.track)].id, a.local) <
                             std::make_tuple(b.score, active[size_t(b.track)].id, b.local);
                  });
        trackTaken.assign(active.size(), 0);
        matched.assign(frameLocals.size(), -1);
        // Greedy, not a best overall assignment: a localisation whose closest molecule is already
        // taken falls to its next candidate, or starts a molecule if none is free.
        for (const Candidate& c : candidates) {
            if (trackTaken[size_t(c.track)] || matched[size_t(c.local)] >= 0)
                continue;
            trackTaken[size_t(c.track)] = 1;
            matched[size_t(c.local)] = c.track;
        }

        // Joined localisations update their molecule; the others start one (in table order).
        for (size_t l = 0; l < frameLocals.size(); ++l) {
            const int64_t i = frameLocals[l];
            // The pointer is taken afresh for each localisation because push_back may move the
            // array; the indices in matched stay right, since new molecules go at the end.
            Track* track = nullptr;
            if (matched[l] >= 0) {
                track = &active[size_t(matched[l])];
            } else {
                results.molecule[i] = nextId++;
                if (!valid(i))
                    continue;
                active.push_back(Track{results.molecule[i], frame, {0, 0, 0}, {0, 0, 0}});
                track = &active.back();
            }
            results.molecule[i] = track->id;
            track->lastFrame = frame;
            for (int d = 0; d < dims; ++d) {
                const double s = at(problem.positionStderr, i, d);
                track->weight[d] += 1.0 / (s * s);
                track->weighted[d] += at(problem.position, i, d) / (s * s);
            }
        }
        start = end;
    }
    results.numMolecules = nextId;
    return linkOk;
}

} // namespace

int32_t linkLocalisations(const LinkProblem& problem, LinkResults& results) {
    // Turns a failed allocation into a status, so that the caller can report it; numMolecules is
    // then not set.
    try {
        return link(problem, results);
    } catch (const std::bad_alloc&) {
        return linkOutOfMemory;
    }
}

// Adds up sums per molecule in one pass over the table, then divides. The molecule numbers must
// run from 0 to numMolecules - 1, each with at least one localisation, as linkLocalisations leaves
// them.
void mergeMolecules(const LinkProblem& problem, const LinkResults& results) {
    const int64_t count = problem.count, m = results.numMolecules;
    const int dims = problem.dims;
    std::vector<double> weight(size_t(m * dims), 0.0), weighted(size_t(m * dims), 0.0);
    std::vector<double> first(size_t(m), 0.0), last(size_t(m), 0.0), members(size_t(m), 0.0);
    std::vector<double> photons(size_t(m), 0.0), variance(size_t(m), 0.0);
    std::vector<int64_t> only(size_t(m), -1);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t k = results.molecule[i];
        const double frame = problem.frame[i];
        if (members[size_t(k)] == 0.0) {
            first[size_t(k)] = last[size_t(k)] = frame;
            only[size_t(k)] = i;
        }
        // The table need not be in frame order, so both ends are tracked rather than taken from
        // the first and last rows.
        first[size_t(k)] = std::min(first[size_t(k)], frame);
        last[size_t(k)] = std::max(last[size_t(k)], frame);
        members[size_t(k)] += 1.0;
        for (int d = 0; d < dims; ++d) {
            // An invalid standard error may give an infinite or NaN weight here, which goes
            // unused: such a localisation is alone in its molecule, and the loop below copies its
            // own figures.
            const double s = problem.positionStderr[i + d * count];
            weight[size_t(k + d * m)] += 1.0 / (s * s);
            weighted[size_t(k + d * m)] += problem.position[i + d * count] / (s * s);
        }
        if (problem.photons)
            photons[size_t(k)] += problem.photons[i];
        if (problem.photonsStderr)
            variance[size_t(k)] += problem.photonsStderr[i] * problem.photonsStderr[i];
    }
    for (int64_t k = 0; k < m; ++k) {
        for (int d = 0; d < dims; ++d) {
            // A molecule of one localisation keeps its own figures, whatever they are.
            const bool alone = members[size_t(k)] == 1.0;
            const int64_t i = only[size_t(k)];
            if (results.position)
                results.position[k + d * m] =
                    alone ? problem.position[i + d * count]
                          : weighted[size_t(k + d * m)] / weight[size_t(k + d * m)];
            if (results.positionStderr)
                results.positionStderr[k + d * m] =
                    alone ? problem.positionStderr[i + d * count]
                          : 1.0 / std::sqrt(weight[size_t(k + d * m)]);
        }
        if (results.firstFrame)
            results.firstFrame[k] = first[size_t(k)];
        // Counts the missed frames too: localisations in frames 3 and 7 give a length of 5 and a
        // count of 2.
        if (results.length)
            results.length[k] = last[size_t(k)] - first[size_t(k)] + 1.0;
        if (results.count)
            results.count[k] = members[size_t(k)];
        if (results.photons)
            results.photons[k] = photons[size_t(k)];
        if (results.photonsStderr)
            results.photonsStderr[k] = std::sqrt(variance[size_t(k)]);
    }
}
