// The per-point step of each error measure: from the data value v and the model value m,
// the value e written to the per-element output and the contribution to the total.
// A sweep keeps one step object for its whole walk. For the derivative outputs each step
// also gives the slope de/dm of the point's contribution and the curvature weight: the
// Gauss-Newton weight 2 for squared residuals, and 1/m, the Fisher information of a
// Poisson count of mean m, for both divergences.
#ifndef SPOTCOST_MEASURES_H
#define SPOTCOST_MEASURES_H

#include <cmath>
#include <cstdint>
#include <cstring>

struct MseStep {
    void startTile(int32_t) {}
    double apply(double v, double m, double& e) {
        const double r = v - m;
        e = r;
        return r * r;
    }
    static double slope(double v, double m) { return -2.0 * (v - m); }
    static double weight(double) { return 2.0; }
};

// Bits of a double, the exact key of a repeated argument.
inline uint64_t bitsOf(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// A point's value is a pure function of (v, m). On camera data most points lie where no
// peak reaches, share one model value and hold one of a few hundred whole counts, so the
// same pair comes back again and again: where m repeats the previous point's model value,
// the value is looked up in a small direct-mapped table keyed by the bits of v and m
// (a hit returns the double the computation gave for the very same bits). Other points
// compute directly. The table is filled only once enough repeats have been seen, and it
// stands aside for a while when lookups keep missing (data without repeated values), so
// small inputs and continuous data pay next to nothing for it.
struct IdivStep {
    enum {
        slotBits = 10,
        tableSize = 1 << slotBits,
        warmUp = 4 * tableSize, // points computed directly before the table is first filled
        window = 1024,          // lookups per trial
        minHits = window / 4,   // hits a trial needs for the table to stay in use
        pause = 32 * window,    // points computed directly after a failed trial
        recheck = 64 * window   // points between trials while the table is in use
    };
    struct Entry {
        uint64_t v, m;
        double e;
    };
    bool useTable = false;      // repeats are looked up
    bool counting = false;      // a trial is running: its lookups and hits are counted
    bool filled = false;        // every slot holds a true entry
    int32_t countdown = warmUp; // points to go until the next trial
    int32_t lookups = 0;
    int32_t hits = 0;
    uint64_t lastModel = 0;
    Entry table[tableSize];

    static double value(double v, double m) {
        // A data value of 0 (either sign) takes no logarithm; NaN compares unequal.
        return v != 0.0 ? std::log(v / m) * v - (v - m) : -(v - m);
    }
    static uint32_t slotOf(uint64_t vBits) {
        return uint32_t((vBits * 0x9E3779B97F4A7C15ull) >> (64 - slotBits));
    }
    // Called before each tile of `length` points: counts down to the next trial.
    void startTile(int32_t length) {
        if (counting)
            return;
        countdown -= length;
        if (countdown > 0)
            return;
        if (!filled) {
            // Every slot starts as a true entry, so no slot needs a mark of its own.
            const Entry one{bitsOf(1.0), bitsOf(1.0), value(1.0, 1.0)};
            for (Entry& slot : table)
                slot = one;
            filled = true;
        }
        if (!useTable)
            lastModel = bitsOf(std::nan("")); // the trial's first point is no repeat
        useTable = true;
        counting = true;
        lookups = 0;
        hits = 0;
    }
    double apply(double v, double m, double& e) {
        Entry* slot = nullptr;
        if (useTable) {
            const uint64_t mBits = bitsOf(m);
            if (mBits == lastModel) { // a new model value is most likely met once only
                const uint64_t vBits = bitsOf(v);
                slot = &table[slotOf(vBits)];
                const bool hit = slot->v == vBits && slot->m == mBits;
                if (counting)
                    countLookup(hit);
                if (hit) {
                    e = slot->e;
                    return e;
                }
                slot->v = vBits;
                slot->m = mBits;
            }
            lastModel = mBits;
        }
        const double t = value(v, m);
        if (slot)
            slot->e = t;
        e = t;
        return t;
    }
    void countLookup(bool hit) {
        hits += hit;
        if (++lookups == window) {
            counting = false;
            useTable = hits >= minHits;
            countdown = useTable ? recheck : pause;
        }
    }
    // Where v is 0 the contribution is m itself, whose slope is exactly 1.
    static double slope(double v, double m) { return v != 0.0 ? 1.0 - v / m : 1.0; }
    static double weight(double m) { return 1.0 / m; }
};

// Most points lie where no peak reaches and share one model value, so the logarithm of
// the previous model value is kept: the same argument gives the same double.
struct FidivStep {
    void startTile(int32_t) {}
    double lastModel = std::nan("");
    double lastLog = std::nan("");
    double apply(double v, double m, double& e) {
        if (!(m == lastModel)) {
            lastModel = m;
            lastLog = std::log(m);
        }
        const double t = m - lastLog * v;
        e = t;
        return t;
    }
    static double slope(double v, double m) { return 1.0 - v / m; }
    static double weight(double m) { return 1.0 / m; }
};

#endif
