// spotfind's detection, frame by frame: the difference-of-Gaussians response and the local
// background (separable passes in single precision, edge values repeated), the frame's
// figures from a fixed sample, the points whose response passes the threshold in noise
// units, the local maxima among them, a greedy minimum distance, sub-pixel centres.
// Each output value comes from a fixed sequence of operations, so results do not depend on
// how a loop is vectorised.
#include "detect.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

const int maxBlocks = 64;
const int64_t chunk = 1024; // values the fault check reads at a time

// Blocks taken from DetectMemory, all given back by release().
struct Pool {
    const DetectMemory* memory;
    void* blocks[maxBlocks];
    int numBlocks;
    bool failed;

    void* take(size_t bytes) {
        if (failed || numBlocks == maxBlocks) {
            failed = true;
            return nullptr;
        }
        void* block = memory->allocate(memory->context, bytes > 0 ? bytes : 1);
        if (!block) {
            failed = true;
            return nullptr;
        }
        blocks[numBlocks++] = block;
        return block;
    }
    template <class T> T* array(int64_t count) {
        if (count < 0 || uint64_t(count) > SIZE_MAX / sizeof(T)) {
            failed = true;
            return nullptr;
        }
        return static_cast<T*>(take(size_t(count) * sizeof(T)));
    }
    void give(void* block) {
        for (int i = 0; i < numBlocks; ++i)
            if (blocks[i] == block) {
                memory->release(memory->context, block);
                blocks[i] = blocks[--numBlocks];
                return;
            }
    }
    void releaseAll() {
        for (int i = 0; i < numBlocks; ++i)
            memory->release(memory->context, blocks[i]);
        numBlocks = 0;
    }
};

// A normalised Gaussian of standard deviation s over taps -r..r, r = max(1, ceil(3 s)):
// full in double (the gains), its half 0..r in single (the filter).
struct Kernel {
    int64_t radius;
    double* full; // 2 r + 1
    float* half;  // r + 1
};

bool makeKernel(Pool& pool, double s, Kernel& k) {
    const double r = std::max(1.0, std::ceil(3.0 * s));
    if (!(r < 1e8))
        return false;
    k.radius = int64_t(r);
    k.full = pool.array<double>(2 * k.radius + 1);
    k.half = pool.array<float>(k.radius + 1);
    if (!k.full || !k.half)
        return false;
    double sum = 0.0;
    for (int64_t t = -k.radius; t <= k.radius; ++t) {
        const double value = std::exp(-double(t) * double(t) / (2.0 * s * s));
        k.full[t + k.radius] = value;
        sum += value;
    }
    for (int64_t i = 0; i <= 2 * k.radius; ++i)
        k.full[i] /= sum;
    for (int64_t t = 0; t <= k.radius; ++t)
        k.half[t] = float(k.full[k.radius + t]);
    return true;
}

template <class T> bool loadAs(const void* base, int64_t first, int64_t count, float* out) {
    const T* in = static_cast<const T*>(base) + first;
    bool finite = true;
    for (int64_t i = 0; i < count; ++i) {
        const double value = double(in[i]);
        finite &= std::isfinite(value);
        out[i] = float(value);
    }
    return finite;
}

// Values first..first+count-1 of an array of the given type, as single; false when one of
// them is NaN or Inf.
bool load(int32_t type, const void* base, int64_t first, int64_t count, float* out) {
    switch (type) {
    case valueDouble:
        return loadAs<double>(base, first, count, out);
    case valueSingle:
        return loadAs<float>(base, first, count, out);
    case valueInt8:
        return loadAs<int8_t>(base, first, count, out);
    case valueUint8:
        return loadAs<uint8_t>(base, first, count, out);
    case valueInt16:
        return loadAs<int16_t>(base, first, count, out);
    case valueUint16:
        return loadAs<uint16_t>(base, first, count, out);
    case valueInt32:
        return loadAs<int32_t>(base, first, count, out);
    case valueUint32:
        return loadAs<uint32_t>(base, first, count, out);
    case valueInt64:
        return loadAs<int64_t>(base, first, count, out);
    case valueUint64:
        return loadAs<uint64_t>(base, first, count, out);
    default:
        return false;
    }
}

float loadOne(int32_t type, const void* base, int64_t index) {
    float value = 0.0f;
    load(type, base, index, 1, &value);
    return value;
}

template <class T> double valueAs(const void* base) {
    return double(*static_cast<const T*>(base));
}

// The first value of an array of the given type, as a double.
double firstValue(int32_t type, const void* base) {
    switch (type) {
    case valueDouble:
        return valueAs<double>(base);
    case valueSingle:
        return valueAs<float>(base);
    case valueInt8:
        return valueAs<int8_t>(base);
    case valueUint8:
        return valueAs<uint8_t>(base);
    case valueInt16:
        return valueAs<int16_t>(base);
    case valueUint16:
        return valueAs<uint16_t>(base);
    case valueInt32:
        return valueAs<int32_t>(base);
    case valueUint32:
        return valueAs<uint32_t>(base);
    case valueInt64:
        return valueAs<int64_t>(base);
    case valueUint64:
        return valueAs<uint64_t>(base);
    default:
        return 0.0;
    }
}

// Four values at once: a compiler vector, so the lanes work as one instruction where the
// target has one and value by value where it has not, the same operations either way.
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeLanes(float* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

// out[i] = half[0] c[i] + sum over t = 1..r of half[t] (lo_t[i] + hi_t[i]), t in order;
// taps[r + t] holds the input shifted by t. Sixteen values are summed at a time in
// registers, the taps inside.
void foldTaps(float* out, const float* const* taps, const float* half, int64_t r,
              int64_t count) {
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const float* c = taps[r] + i;
        const Lanes w0 = {half[0], half[0], half[0], half[0]};
        Lanes a0 = w0 * loadLanes(c);
        Lanes a1 = w0 * loadLanes(c + 4);
        Lanes a2 = w0 * loadLanes(c + 8);
        Lanes a3 = w0 * loadLanes(c + 12);
        for (int64_t t = 1; t <= r; ++t) {
            const float* lo = taps[r - t] + i;
            const float* hi = taps[r + t] + i;
            const Lanes w = {half[t], half[t], half[t], half[t]};
            a0 = a0 + w * (loadLanes(lo) + loadLanes(hi));
            a1 = a1 + w * (loadLanes(lo + 4) + loadLanes(hi + 4));
            a2 = a2 + w * (loadLanes(lo + 8) + loadLanes(hi + 8));
            a3 = a3 + w * (loadLanes(lo + 12) + loadLanes(hi + 12));
        }
        storeLanes(out + i, a0);
        storeLanes(out + i + 4, a1);
        storeLanes(out + i + 8, a2);
        storeLanes(out + i + 12, a3);
    }
    for (; i < count; ++i) {
        float a = half[0] * taps[r][i];
        for (int64_t t = 1; t <= r; ++t)
            a = a + half[t] * (taps[r - t][i] + taps[r + t][i]);
        out[i] = a;
    }
}

// What a chain of filters works with: a line with repeated edge values, the last pass's
// block of each kernel, the tap pointers, a ring of filtered lines for images.
struct Worker {
    float* line;
    float* acc[2];
    const float** taps;
    float* ring[2];
    float least; // the least of the last output it wrote (the local background or level)
    bool finite;
};

enum { numWorkers = 2 }; // an image's data and its variance, filtered side by side

// Scratch for one frame.
struct Scratch {
    float* response;
    float* local;
    float* level;       // filtered variance; null: local, or the scalar
    float* x;           // the frame as single, when a pass needs it whole
    float* stage[2][2]; // intermediate results of each kernel's chain, ping-pong
    float* nearSample;
    int64_t step;       // the sample is every step-th point of the frame
    float least;
    Worker workers[numWorkers];
    float* columns[2][3]; // an image: three columns of the response and of the level
    float* pointColumn;   // an image's sample points: one kernel's lines around a point
};

// The least of v[0..n) and m.
float leastOf(const float* v, int64_t n, float m) {
    int64_t i = 0;
    if (n >= 16) {
        Lanes m0 = loadLanes(v), m1 = loadLanes(v + 4), m2 = loadLanes(v + 8),
              m3 = loadLanes(v + 12);
        for (i = 16; i + 16 <= n; i += 16) {
            const Lanes x0 = loadLanes(v + i), x1 = loadLanes(v + i + 4),
                        x2 = loadLanes(v + i + 8), x3 = loadLanes(v + i + 12);
            m0 = x0 < m0 ? x0 : m0;
            m1 = x1 < m1 ? x1 : m1;
            m2 = x2 < m2 ? x2 : m2;
            m3 = x3 < m3 ? x3 : m3;
        }
        for (int k = 0; k < 4; ++k)
            m = std::min(m, std::min(std::min(m0[k], m1[k]), std::min(m2[k], m3[k])));
    }
    for (; i < n; ++i)
        m = std::min(m, v[i]);
    return m;
}

// Whether one of v[0..16) is at least cut.
bool anyReaches(const float* v, float cut) {
    const Lanes c = {cut, cut, cut, cut};
    const auto hit = (loadLanes(v) >= c) | (loadLanes(v + 4) >= c) | (loadLanes(v + 8) >= c) |
                     (loadLanes(v + 12) >= c);
    return (hit[0] | hit[1] | hit[2] | hit[3]) != 0;
}

struct Geometry {
    int64_t n[3];
    int64_t perFrame;
    int along[3];   // the frame's dimensions of more than one point, in order
    int numAlong;
};

// One frame's filtering: the source, the kernels, where results go.
struct FilterJob {
    int32_t type;
    const void* source;
    int64_t first;
    const Geometry* g;
    const Kernel* kernels;
    int numKernels;
    float* out0;
    float* out1;
    Scratch* s;
};

// A block of results of the last pass, at points base..base+count-1: one kernel's goes to
// out0; of two, the difference to out0, the second to out1 and the first to nearSample.
void finishBlock(const FilterJob& job, Worker& w, int64_t base, int64_t count) {
    w.least = leastOf(w.acc[job.numKernels - 1], count, w.least);
    if (job.numKernels == 1) {
        std::memcpy(job.out0 + base, w.acc[0], size_t(count) * sizeof(float));
        return;
    }
    const float* a = w.acc[0];
    const float* b = w.acc[1];
    for (int64_t i = 0; i < count; ++i) {
        job.out0[base + i] = a[i] - b[i];
        job.out1[base + i] = b[i];
    }
    const int64_t step = job.s->step;
    for (int64_t p = (base + step - 1) / step * step; p < base + count; p += step)
        job.s->nearSample[p / step] = a[p - base];
}

int64_t reachOf(const FilterJob& job) {
    int64_t reach = 0;
    for (int c = 0; c < job.numKernels; ++c)
        reach = std::max(reach, job.kernels[c].radius);
    return reach;
}

// Line l along dimension 1 filtered with each kernel into into[c].
bool filterLine(const FilterJob& job, Worker& w, int64_t l, float* const* into) {
    const int64_t n0 = job.g->n[0];
    const int64_t reach = reachOf(job);
    float* middle = w.line + reach;
    if (!load(job.type, job.source, job.first + l * n0, n0, middle))
        return false;
    for (int64_t t = 1; t <= reach; ++t) {
        middle[-t] = middle[0];
        middle[n0 - 1 + t] = middle[n0 - 1];
    }
    for (int c = 0; c < job.numKernels; ++c) {
        const int64_t r = job.kernels[c].radius;
        for (int64_t t = -r; t <= r; ++t)
            w.taps[r + t] = middle + t;
        foldTaps(into[c], w.taps, job.kernels[c].half, r, n0);
    }
    return true;
}

// Column j of an image filtered with each kernel into w.acc. The lines along dimension 1
// go through a ring of the last 2 R + 1, each filtered once, just before the first column
// that needs it; ready counts the lines filtered so far (0 before column 0).
bool filterColumn(const FilterJob& job, Worker& w, int64_t j, int64_t& ready) {
    const int64_t n0 = job.g->n[0];
    const int64_t n1 = job.g->n[1];
    const int64_t reach = reachOf(job);
    const int64_t ringSize = 2 * reach + 1;
    for (; ready <= std::min(j + reach, n1 - 1); ++ready) {
        float* into[2];
        for (int c = 0; c < job.numKernels; ++c)
            into[c] = w.ring[c] + ready % ringSize * n0;
        if (!filterLine(job, w, ready, into))
            return false;
    }
    for (int c = 0; c < job.numKernels; ++c) {
        const int64_t r = job.kernels[c].radius;
        for (int64_t t = -r; t <= r; ++t) {
            const int64_t at = std::min(std::max(j + t, int64_t(0)), n1 - 1);
            w.taps[r + t] = w.ring[c] + at % ringSize * n0;
        }
        foldTaps(w.acc[c], w.taps, job.kernels[c].half, r, n0);
    }
    return true;
}

// Filters one frame (values first.. of the source) with one kernel, or two: then out0 is
// the difference (first minus second), out1 the second, and nearSample the first at the
// sample points; s.least is the least of the last output. False when a value is NaN or Inf.
bool filterFrame(const FilterJob& job) {
    const Geometry& g = *job.g;
    Scratch& s = *job.s;
    const int64_t perFrame = g.perFrame;
    const int numKernels = job.numKernels;
    Worker& w = s.workers[0];
    w.least = INFINITY;

    if (g.numAlong == 0) {
        if (!load(job.type, job.source, job.first, perFrame, s.x))
            return false;
        s.least = leastOf(s.x, perFrame, INFINITY);
        for (int64_t i = 0; i < perFrame; ++i) {
            job.out0[i] = numKernels == 1 ? s.x[i] : 0.0f;
            if (numKernels == 2)
                job.out1[i] = s.x[i];
        }
        for (int64_t p = 0; p < perFrame && numKernels == 2; p += s.step)
            s.nearSample[p / s.step] = s.x[p];
        return true;
    }

    const float* input[2] = {nullptr, nullptr};
    int pass = 0;
    int written = 0; // which ping-pong buffer the next intermediate goes to
    if (g.along[0] == 0) {
        const int64_t n0 = g.n[0];
        const int64_t numLines = perFrame / n0;
        if (g.numAlong == 1) {
            for (int64_t l = 0; l < numLines; ++l) {
                if (!filterLine(job, w, l, w.acc))
                    return false;
                finishBlock(job, w, l * n0, n0);
            }
            s.least = w.least;
            return true;
        }
        for (int64_t l = 0; l < numLines; ++l) {
            float* into[2];
            for (int c = 0; c < numKernels; ++c)
                into[c] = s.stage[c][0] + l * n0;
            if (!filterLine(job, w, l, into))
                return false;
        }
        for (int c = 0; c < numKernels; ++c)
            input[c] = s.stage[c][0];
        written = 1;
        pass = 1;
    } else {
        if (!load(job.type, job.source, job.first, perFrame, s.x))
            return false;
        for (int c = 0; c < numKernels; ++c)
            input[c] = s.x;
    }

    // Later dimensions: whole blocks of the dimensions before, one position at a time.
    for (; pass < g.numAlong; ++pass) {
        const int d = g.along[pass];
        int64_t inner = 1;
        for (int e = 0; e < d; ++e)
            inner *= g.n[e];
        const int64_t length = g.n[d];
        const int64_t outer = perFrame / (inner * length);
        const bool last = pass == g.numAlong - 1;
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t j = 0; j < length; ++j) {
                const int64_t base = (o * length + j) * inner;
                for (int c = 0; c < numKernels; ++c) {
                    const int64_t r = job.kernels[c].radius;
                    for (int64_t t = -r; t <= r; ++t) {
                        const int64_t at = std::min(std::max(j + t, int64_t(0)), length - 1);
                        w.taps[r + t] = input[c] + (o * length + at) * inner;
                    }
                    foldTaps(last ? w.acc[c] : s.stage[c][written] + base, w.taps,
                             job.kernels[c].half, r, inner);
                }
                if (last)
                    finishBlock(job, w, base, inner);
            }
        if (!last) {
            for (int c = 0; c < numKernels; ++c)
                input[c] = s.stage[c][written];
            written = 1 - written;
        }
    }
    s.least = w.least;
    return true;
}

// The median of v (n > 0, reordered), as single-precision hosts work it out: the mean of
// the two middle values when n is even.
float medianOf(float* v, int64_t n) {
    const int64_t k = (n + 1) / 2 - 1;
    std::nth_element(v, v + k, v + n);
    if (n % 2 == 1)
        return v[k];
    const float next = *std::min_element(v + k + 1, v + n);
    return (v[k] + next) / 2.0f;
}

// 1.4826 times the median absolute deviation: the standard deviation for normal data.
float robustSpread(float* v, int64_t n) {
    const float centre = medianOf(v, n);
    for (int64_t i = 0; i < n; ++i)
        v[i] = std::fabs(v[i] - centre);
    return 1.4826f * medianOf(v, n);
}

// For each position of a dimension of n >= 2 points: sum(a^2), sum(a b), sum(b^2) of the
// narrow kernel a (padded to the wide one's taps) and the wide kernel b as they fall on
// the points, the taps past an edge added to the edge point (its value is repeated there).
void foldedSums(int64_t n, const Kernel& narrow, const Kernel& wide, double* rows) {
    const int64_t r = wide.radius;
    auto a = [&](int64_t t) {
        return t >= -narrow.radius && t <= narrow.radius ? narrow.full[t + narrow.radius] : 0.0;
    };
    auto b = [&](int64_t t) { return wide.full[t + r]; };
    for (int64_t i = 0; i < n; ++i) {
        double lowA = 0.0, lowB = 0.0, highA = 0.0, highB = 0.0;
        double aa = 0.0, ab = 0.0, bb = 0.0;
        for (int64_t t = -r; t <= r; ++t) {
            const int64_t at = i + t;
            if (at <= 0) {
                lowA += a(t);
                lowB += b(t);
            } else if (at >= n - 1) {
                highA += a(t);
                highB += b(t);
            } else {
                aa += a(t) * a(t);
                ab += a(t) * b(t);
                bb += b(t) * b(t);
            }
        }
        rows[3 * i] = lowA * lowA + highA * highA + aa;
        rows[3 * i + 1] = lowA * lowB + highA * highB + ab;
        rows[3 * i + 2] = lowB * lowB + highB * highB + bb;
    }
}

struct Candidate {
    int64_t index;
    float value;
    double noise;
    double centre[3]; // zero-based, to a fraction of a pixel
};

// The value of a frame's point (i, j) of an image filtered by kernel k, worked out as the
// passes work it out (each line along dimension 1 first); column holds 2 r + 1 values.
float filterPoint(int32_t type, const void* source, int64_t first, int64_t n0, int64_t n1,
                  const Kernel& k, int64_t i, int64_t j, float* column) {
    const int64_t r = k.radius;
    auto x = [&](int64_t a, int64_t b) {
        a = std::min(std::max(a, int64_t(0)), n0 - 1);
        return loadOne(type, source, first + a + b * n0);
    };
    for (int64_t t = -r; t <= r; ++t) {
        const int64_t c = std::min(std::max(j + t, int64_t(0)), n1 - 1);
        float a = k.half[0] * x(i, c);
        for (int64_t u = 1; u <= r; ++u)
            a = a + k.half[u] * (x(i - u, c) + x(i + u, c));
        column[r + t] = a;
    }
    float a = k.half[0] * column[r];
    for (int64_t t = 1; t <= r; ++t)
        a = a + k.half[t] * (column[r - t] + column[r + t]);
    return a;
}

bool brighterFirst(const Candidate& a, const Candidate& b) {
    return a.value > b.value || (a.value == b.value && a.index < b.index);
}

struct Offset {
    int64_t o[3];
    int64_t shift;
};

} // namespace

int32_t detectSpots(const DetectProblem& problem, const DetectMemory& memory,
                    DetectResults& results) {
    results.spots = nullptr;
    results.count = 0;
    const int64_t numFrames = problem.numFrames;
    Geometry g{};
    g.perFrame = 1;
    for (int d = 0; d < 3; ++d) {
        g.n[d] = d < problem.dims ? problem.frameSizes[d] : 1;
        g.perFrame *= g.n[d];
        if (g.n[d] > 1)
            g.along[g.numAlong++] = d;
    }
    for (int64_t f = 0; f < numFrames; ++f) {
        results.background[f] = 0.0;
        results.scatter[f] = 1.0;
    }
    if (g.perFrame == 0 || numFrames == 0)
        return detectOk;
    const double sigma = std::sqrt(problem.width / 2.0);
    if (!(sigma <= double(std::max({g.n[0], g.n[1], g.n[2]}))))
        return detectWidthTooLarge;

    Pool pool{&memory, {}, 0, false};
    const int32_t outOfMemory = detectOutOfMemory;
    Kernel kernels[2];
    Kernel varianceKernel{};
    if (!makeKernel(pool, sigma, kernels[0]) || !makeKernel(pool, 2.5 * sigma, kernels[1])) {
        pool.releaseAll();
        return outOfMemory;
    }
    const Kernel& narrow = kernels[0];
    const Kernel& wide = kernels[1];
    const bool varianceArray = problem.variance && !problem.varianceScalar;
    if (varianceArray && !makeKernel(pool, sigma / std::sqrt(2.0), varianceKernel)) {
        pool.releaseAll();
        return outOfMemory;
    }

    // The filter's peak response to a unit spot centred on a point, and the gain of the
    // finest detail (data minus the matched filter) for Poisson noise, over the filtered
    // dimensions.
    const int64_t R = wide.radius;
    double peakNarrow = 0.0, peakWide = 0.0, narrowSquares = 0.0;
    for (int64_t t = -R; t <= R; ++t) {
        const double profile = std::exp(-double(t) * double(t) / problem.width);
        const double a = t >= -narrow.radius && t <= narrow.radius ? narrow.full[t + narrow.radius]
                                                                   : 0.0;
        peakNarrow += a * profile;
        peakWide += wide.full[t + R] * profile;
    }
    for (int64_t t = 0; t <= 2 * narrow.radius; ++t)
        narrowSquares += narrow.full[t] * narrow.full[t];
    const double numFiltered = g.numAlong;
    const double unitPeak = std::pow(peakNarrow, numFiltered) - std::pow(peakWide, numFiltered);
    const double detailGain = 1.0 - 2.0 * std::pow(narrow.full[narrow.radius], numFiltered) +
                              std::pow(narrowSquares, numFiltered);

    // The folded sums of each filtered dimension, and the least gain over every point.
    double* folded[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < g.numAlong; ++k) {
        folded[k] = pool.array<double>(3 * g.n[g.along[k]]);
        if (!folded[k]) {
            pool.releaseAll();
            return outOfMemory;
        }
        foldedSums(g.n[g.along[k]], narrow, wide, folded[k]);
    }
    double leastGain = INFINITY;
    {
        // every combination of the distinct rows of each dimension
        double distinct[3][3 * 64];
        int64_t numDistinct[3] = {1, 1, 1};
        bool exhaustive = false;
        for (int k = 0; k < g.numAlong && !exhaustive; ++k) {
            numDistinct[k] = 0;
            const int64_t n = g.n[g.along[k]];
            for (int64_t i = 0; i < n && !exhaustive; ++i) {
                const double* row = folded[k] + 3 * i;
                bool seen = false;
                for (int64_t j = 0; j < numDistinct[k] && !seen; ++j)
                    seen = std::memcmp(distinct[k] + 3 * j, row, 3 * sizeof(double)) == 0;
                if (seen)
                    continue;
                if (numDistinct[k] == 64) {
                    exhaustive = true;
                    break;
                }
                std::memcpy(distinct[k] + 3 * numDistinct[k]++, row, 3 * sizeof(double));
            }
        }
        if (exhaustive) {
            leastGain = 0.0; // too many kinds of edge rows to list: no bound
        } else {
            if (g.numAlong == 0)
                distinct[0][0] = distinct[0][1] = distinct[0][2] = 1.0;
            for (int64_t i = 0; i < numDistinct[0]; ++i)
                for (int64_t j = 0; j < numDistinct[1]; ++j)
                    for (int64_t k = 0; k < numDistinct[2]; ++k) {
                        double sums[3];
                        for (int m = 0; m < 3; ++m) {
                            sums[m] = 1.0 * distinct[0][3 * i + m];
                            if (g.numAlong > 1)
                                sums[m] = sums[m] * distinct[1][3 * j + m];
                            if (g.numAlong > 2)
                                sums[m] = sums[m] * distinct[2][3 * k + m];
                        }
                        leastGain = std::min(leastGain, sums[0] - 2.0 * sums[1] + sums[2]);
                    }
        }
    }

    // Scratch for one frame.
    Scratch s{};
    const int64_t perFrame = g.perFrame;
    s.step = std::max<int64_t>(1, perFrame / 1024);
    const int64_t numSamples = (perFrame - 1) / s.step + 1;
    const int64_t reach = std::max(wide.radius, varianceKernel.radius);
    int64_t longest = g.n[0]; // the longest block a last pass works out at once
    for (int k = 0; k < g.numAlong; ++k) {
        int64_t inner = 1;
        for (int e = 0; e < g.along[k]; ++e)
            inner *= g.n[e];
        longest = std::max(longest, inner);
    }
    // A large image (two dimensions of more than one point) is filtered and searched a
    // column at a time, in a few columns of scratch, its sample points filtered on their
    // own; other shapes, and small images that fit in cache, whole.
    const bool image = g.numAlong == 2 && g.along[0] == 0 && g.along[1] == 1 && g.n[2] == 1 &&
                       perFrame >= (int64_t(1) << 18);
    if (image) {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 3; ++k)
                s.columns[c][k] = pool.array<float>(g.n[0]);
        s.pointColumn = pool.array<float>(2 * reach + 1);
    } else {
        s.response = pool.array<float>(perFrame);
        s.local = pool.array<float>(perFrame);
        if (varianceArray)
            s.level = pool.array<float>(perFrame);
        if (g.numAlong == 0 || g.along[0] != 0)
            s.x = pool.array<float>(perFrame);
        if (g.numAlong > 1)
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < (g.numAlong > 2 ? 2 : 1); ++k)
                    s.stage[c][k] = pool.array<float>(perFrame);
    }
    for (int k = 0; k < (image && varianceArray ? 2 : 1); ++k) {
        Worker& w = s.workers[k];
        w.line = pool.array<float>(g.n[0] + 2 * reach);
        w.acc[0] = pool.array<float>(longest);
        w.acc[1] = pool.array<float>(longest);
        w.taps = pool.array<const float*>(2 * reach + 1);
        for (int c = 0; c < 2 && image; ++c)
            w.ring[c] = pool.array<float>((2 * reach + 1) * g.n[0]);
    }
    s.nearSample = pool.array<float>(numSamples);
    float* values = pool.array<float>(std::max(4 * numSamples, chunk));
    // local maxima are never neighbours, so a frame holds at most this many
    int64_t maxCandidates = 1;
    for (int d = 0; d < 3; ++d)
        maxCandidates *= (g.n[d] + 1) / 2;
    int64_t room = std::min<int64_t>(maxCandidates, 4096);
    Candidate* candidates = pool.array<Candidate>(room);
    int64_t* keptIndex = pool.array<int64_t>(room);
    uint8_t* marks = nullptr; // taken when first needed
    if (pool.failed) {
        pool.releaseAll();
        return outOfMemory;
    }

    // Neighbours for the local maxima; offsets within MinDistance for the greedy choice.
    const int dims = problem.dims;
    Offset neighbours[26];
    int numNeighbours = 0;
    int64_t strides[3] = {1, g.n[0], g.n[0] * g.n[1]};
    for (int code = 0; code < 27; ++code) {
        Offset off{{code % 3 - 1, code / 3 % 3 - 1, code / 9 - 1}, 0};
        bool zero = true;
        for (int d = 0; d < 3; ++d) {
            if (d >= dims)
                off.o[d] = off.o[d] == 0 ? 0 : 99;
            zero &= off.o[d] == 0;
            off.shift += off.o[d] * strides[d];
        }
        if (zero || off.o[0] == 99 || off.o[1] == 99 || off.o[2] == 99)
            continue;
        neighbours[numNeighbours++] = off;
    }
    const double minDistance = problem.minDistance;
    const bool spaced = minDistance > 1.0;
    int64_t spacingReach[3] = {0, 0, 0};
    int64_t numSpacing = 0;
    if (spaced) {
        for (int d = 0; d < dims; ++d)
            spacingReach[d] = int64_t(std::min(std::ceil(minDistance) - 1.0, double(g.n[d] - 1)));
        numSpacing = 1;
        for (int d = 0; d < dims; ++d)
            numSpacing *= 2 * spacingReach[d] + 1;
    }

    int64_t capacity = 0;
    bool dataFault = false;
    bool varianceFault = problem.variance && problem.varianceScalar &&
                         !std::isfinite(firstValue(problem.varianceType, problem.variance));
    const double threshold = problem.threshold;
    const bool flat = problem.variance && problem.varianceScalar;
    const float scalarLevel =
        flat ? loadOne(problem.varianceType, problem.variance, 0) : 0.0f;
    for (int64_t f = 0; f < numFrames && !dataFault && !varianceFault; ++f) {
        const int64_t first = f * perFrame;
        const FilterJob dataJob{problem.dataType, problem.data, first, &g, kernels, 2,
                                s.response, s.local, &s};
        const FilterJob varianceJob{problem.varianceType, problem.variance, first, &g,
                                    &varianceKernel, 1, s.level, nullptr, &s};
        if (!image) {
            if (!filterFrame(dataJob)) {
                dataFault = true;
                break;
            }
            if (varianceArray && !filterFrame(varianceJob)) {
                varianceFault = true;
                break;
            }
        }
        const float* level = varianceArray ? s.level : s.local;
        auto levelAt = [&](int64_t p) { return flat ? scalarLevel : level[p]; };

        // The frame's figures from the sample: background, the response's robust spread,
        // and the scatter of the finest detail against its Poisson noise. An image is
        // filtered afterwards, a column at a time: its sample points are filtered here on
        // their own, to the same values.
        float* xs = values;
        float* rs = values + numSamples;
        float* detail = values + 2 * numSamples;
        for (int64_t m = 0; m < numSamples; ++m) {
            const int64_t p = m * s.step;
            xs[m] = loadOne(problem.dataType, problem.data, first + p);
            float nearValue, levelValue;
            if (image) {
                const int64_t i = p % g.n[0], j = p / g.n[0];
                nearValue = filterPoint(problem.dataType, problem.data, first, g.n[0], g.n[1],
                                        narrow, i, j, s.pointColumn);
                const float localValue = filterPoint(problem.dataType, problem.data, first,
                                                     g.n[0], g.n[1], wide, i, j, s.pointColumn);
                rs[m] = nearValue - localValue;
                levelValue = flat ? scalarLevel
                             : varianceArray
                                 ? filterPoint(problem.varianceType, problem.variance, first,
                                               g.n[0], g.n[1], varianceKernel, i, j,
                                               s.pointColumn)
                                 : localValue;
            } else {
                nearValue = s.nearSample[m];
                rs[m] = s.response[p];
                levelValue = levelAt(p);
            }
            const float detailNoise = std::sqrt(std::max(levelValue, 0.0f) * float(detailGain));
            detail[m] = detailNoise > 0.0f ? (xs[m] - nearValue) / detailNoise : 0.0f;
        }
        const double background = medianOf(xs, numSamples);
        double spread = robustSpread(rs, numSamples);
        const double scatter = std::max(1.0f, robustSpread(detail, numSamples));
        if (!(spread > 0.0))
            spread = DBL_MIN;
        results.background[f] = background;
        results.scatter[f] = scatter;

        // Points at or above the threshold: the least noise of a stretch of points (from
        // its least level and the filter's least gain) bounds it from below, the noise
        // itself is worked out only where that bound is passed.
        auto cutFor = [&](float least, double& cut, float& cutSingle) {
            cut = -INFINITY;
            if (threshold > 0.0) {
                double bound = scatter * std::sqrt(std::max(double(least), 0.0) * leastGain);
                if (!(least > 0.0f))
                    bound = std::min(bound, spread);
                cut = threshold * bound;
            }
            // the least single at or above cut: v >= it exactly when double(v) >= cut
            cutSingle = float(cut);
            if (double(cutSingle) < cut)
                cutSingle = std::nextafter(cutSingle, INFINITY);
        };
        int64_t numCandidates = 0;
        bool full = false;
        // Point p at sub of value `value`: a candidate when its score passes and no
        // neighbour beats it; at(o) is the response at offset o from it.
        auto consider = [&](int64_t p, const int64_t* sub, float value, float levelValue,
                            auto at) {
            double sums[3] = {1.0, 1.0, 1.0};
            for (int k = 0; k < g.numAlong; ++k) {
                const double* row = folded[k] + 3 * sub[g.along[k]];
                for (int m = 0; m < 3; ++m)
                    sums[m] = sums[m] * row[m];
            }
            const double pointGain = sums[0] - 2.0 * sums[1] + sums[2];
            double noise = scatter * std::sqrt(std::max(double(levelValue), 0.0) * pointGain);
            if (!(noise > 0.0))
                noise = spread;
            if (!(double(value) >= threshold * noise))
                return;
            for (int i = 0; i < numNeighbours; ++i) {
                const Offset& off = neighbours[i];
                bool inside = true;
                for (int d = 0; d < dims; ++d) {
                    const int64_t to = sub[d] + off.o[d];
                    inside &= to >= 0 && to < g.n[d];
                }
                if (!inside)
                    continue;
                const float other = at(off.o);
                // of equal neighbours the first in storage order wins
                if (off.shift < 0 ? other >= value : other > value)
                    return;
            }
            if (numCandidates == room) {
                const int64_t wider = std::min(2 * room, maxCandidates);
                Candidate* more = pool.array<Candidate>(wider);
                int64_t* moreIndex = pool.array<int64_t>(wider);
                if (!more || !moreIndex) {
                    full = true;
                    return;
                }
                std::memcpy(more, candidates, size_t(room) * sizeof(Candidate));
                pool.give(candidates);
                pool.give(keptIndex);
                candidates = more;
                keptIndex = moreIndex;
                room = wider;
            }
            // Centre to a fraction of a pixel: the vertex of the parabola through the
            // response at the maximum and its two neighbours in each dimension (within
            // half a pixel).
            Candidate& c = candidates[numCandidates++];
            c.index = p;
            c.value = value;
            c.noise = noise;
            for (int d = 0; d < 3; ++d) {
                c.centre[d] = double(sub[d]);
                if (d >= dims || sub[d] == 0 || sub[d] == g.n[d] - 1)
                    continue;
                int64_t o[3] = {0, 0, 0};
                o[d] = -1;
                const double before = at(o);
                o[d] = 1;
                const double after = at(o);
                const double curvature = before - 2.0 * double(value) + after;
                double shift = 0.0;
                if (curvature < 0.0)
                    shift = 0.5 * (before - after) / curvature;
                c.centre[d] += std::min(std::max(shift, -0.5), 0.5);
            }
        };

        if (image) {
            // Column by column: column j is filtered, then column j - 1, whose neighbours
            // are now all known, is searched. Three columns of the response are kept.
            const int64_t n0 = g.n[0], n1 = g.n[1];
            Worker& w = s.workers[0];
            Worker& wv = s.workers[1];
            int64_t ready = 0, readyVariance = 0;
            auto search = [&](int64_t j) {
                const float* column = s.columns[0][j % 3];
                const float* levels = flat ? nullptr : s.columns[1][j % 3];
                double cut;
                float cutSingle;
                cutFor(flat ? scalarLevel : leastOf(levels, n0, INFINITY), cut, cutSingle);
                for (int64_t i = 0; i < n0 && !full; ++i) {
                    if (i % 16 == 0 && i + 16 <= n0 && !anyReaches(column + i, cutSingle)) {
                        i += 15;
                        continue;
                    }
                    if (!(double(column[i]) >= cut))
                        continue;
                    const int64_t sub[3] = {i, j, 0};
                    consider(i + j * n0, sub, column[i], flat ? scalarLevel : levels[i],
                             [&](const int64_t* o) {
                                 return s.columns[0][(j + o[1] + 3) % 3][i + o[0]];
                             });
                }
            };
            for (int64_t j = 0; j < n1 && !full; ++j) {
                if (!filterColumn(dataJob, w, j, ready)) {
                    dataFault = true;
                    break;
                }
                float* response = s.columns[0][j % 3];
                float* local = s.columns[1][j % 3];
                for (int64_t i = 0; i < n0; ++i) {
                    response[i] = w.acc[0][i] - w.acc[1][i];
                    local[i] = w.acc[1][i];
                }
                if (varianceArray) {
                    if (!filterColumn(varianceJob, wv, j, readyVariance)) {
                        varianceFault = true;
                        break;
                    }
                    std::memcpy(local, wv.acc[0], size_t(n0) * sizeof(float));
                }
                if (j > 0)
                    search(j - 1);
            }
            if (dataFault || varianceFault)
                break;
            if (!full)
                search(n1 - 1);
        } else {
            double cut;
            float cutSingle;
            cutFor(flat ? scalarLevel : s.least, cut, cutSingle);
            const float* response = s.response;
            for (int64_t p = 0; p < perFrame && !full; ++p) {
                if (p % 16 == 0 && p + 16 <= perFrame && !anyReaches(response + p, cutSingle)) {
                    p += 15;
                    continue;
                }
                if (!(double(response[p]) >= cut))
                    continue;
                const int64_t sub[3] = {p % g.n[0], p / g.n[0] % g.n[1], p / (g.n[0] * g.n[1])};
                consider(p, sub, response[p], levelAt(p), [&](const int64_t* o) {
                    return response[p + o[0] * strides[0] + o[1] * strides[1] + o[2] * strides[2]];
                });
            }
        }
        if (full) {
            pool.releaseAll();
            results.spots = nullptr;
            results.count = 0;
            return outOfMemory;
        }

        // Brightest first; a candidate closer than MinDistance to a brighter one kept is
        // dropped; at most maxSpots.
        std::sort(candidates, candidates + numCandidates, brighterFirst);
        int64_t numKept = 0;
        for (int64_t i = 0; i < numCandidates; ++i) {
            if (problem.maxSpots >= 0 && numKept >= problem.maxSpots)
                break;
            const int64_t p = candidates[i].index;
            const int64_t sub[3] = {p % g.n[0], p / g.n[0] % g.n[1], p / (g.n[0] * g.n[1])};
            bool tooClose = false;
            if (spaced && numKept <= numSpacing) {
                for (int64_t k = 0; k < numKept && !tooClose; ++k) {
                    const int64_t q = keptIndex[k];
                    const int64_t other[3] = {q % g.n[0], q / g.n[0] % g.n[1],
                                              q / (g.n[0] * g.n[1])};
                    double squared = 0.0;
                    for (int d = 0; d < dims; ++d)
                        squared += double(other[d] - sub[d]) * double(other[d] - sub[d]);
                    tooClose = squared < minDistance * minDistance;
                }
            } else if (spaced) {
                if (!marks && !(marks = pool.array<uint8_t>(perFrame))) { // once, zeroed
                    pool.releaseAll();
                    results.spots = nullptr;
                    results.count = 0;
                    return outOfMemory;
                }
                for (int64_t k = 0; k < numKept; ++k)
                    marks[keptIndex[k]] = 1;
                for (int64_t a = -spacingReach[0]; a <= spacingReach[0] && !tooClose; ++a)
                    for (int64_t b = -spacingReach[1]; b <= spacingReach[1] && !tooClose; ++b)
                        for (int64_t c = -spacingReach[2]; c <= spacingReach[2] && !tooClose;
                             ++c) {
                            const int64_t o[3] = {a, b, c};
                            double squared = 0.0;
                            bool inside = true;
                            for (int d = 0; d < 3; ++d) {
                                squared += double(o[d]) * double(o[d]);
                                inside &= sub[d] + o[d] >= 0 && sub[d] + o[d] < g.n[d];
                            }
                            if (inside && squared > 0.0 && squared < minDistance * minDistance)
                                tooClose = marks[p + a + b * strides[1] + c * strides[2]] != 0;
                        }
            }
            if (tooClose)
                continue;
            keptIndex[numKept] = p;
            candidates[numKept++] = candidates[i];
            if (marks)
                marks[p] = 1;
        }
        for (int64_t k = 0; k < numKept && marks; ++k)
            marks[keptIndex[k]] = 0;

        // The frame's spots join the results.
        if (results.count + numKept > capacity) {
            const int64_t wanted = std::max(results.count + numKept, 2 * capacity + 64);
            DetectedSpot* grown = pool.array<DetectedSpot>(wanted);
            if (!grown) {
                pool.releaseAll();
                results.spots = nullptr;
                results.count = 0;
                return outOfMemory;
            }
            if (results.count > 0)
                std::memcpy(grown, results.spots, size_t(results.count) * sizeof(DetectedSpot));
            if (results.spots)
                pool.give(results.spots);
            results.spots = grown;
            capacity = wanted;
        }
        // A frame of one point along every dimension has no spot to tell from its
        // background (the filter's response to a spot is 0 there): none is kept.
        for (int64_t k = 0; k < numKept && unitPeak > 0.0; ++k) {
            const Candidate& c = candidates[k];
            DetectedSpot& spot = results.spots[results.count++];
            const double value = c.value;
            for (int d = 0; d < 3; ++d)
                spot.centre[d] = c.centre[d];
            spot.amplitude = value / unitPeak;
            spot.noise = c.noise;
            spot.score = value / c.noise;
            spot.frame = f;
        }
    }

    if (dataFault || varianceFault) {
        // The data's fault comes first: a fault of the variance counts only when the data
        // are all finite.
        if (varianceFault) {
            const int64_t total = perFrame * numFrames;
            for (int64_t first = 0; first < total && !dataFault; first += chunk) {
                const int64_t n = std::min(chunk, total - first);
                dataFault = !load(problem.dataType, problem.data, first, n, values);
            }
        }
        pool.releaseAll();
        results.spots = nullptr;
        results.count = 0;
        return dataFault ? detectDataNotFinite : detectVarianceNotFinite;
    }
    // Everything but the results' spots goes back.
    DetectedSpot* spots = results.spots;
    for (int i = pool.numBlocks - 1; i >= 0; --i)
        if (pool.blocks[i] != spots) {
            memory.release(memory.context, pool.blocks[i]);
        }
    if (results.count == 0 && spots) {
        memory.release(memory.context, spots);
        results.spots = nullptr;
    }
    return detectOk;
}
