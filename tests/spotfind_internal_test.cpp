// spotfind's compiled detection driven through the stand-in host, as spotfind.m calls it:
// its refusals, a call's outputs (P0 in spotcost's coordinates, info), stacks of frames
// as a cell, and faults reported rather than raised.
#include "plugin_host.h"

#include <cmath>
#include <limits>

namespace {

// Drives the detection plug-in through PluginHost on synthetic images that hold one Gaussian spot
// of known place and height. image() makes the pixel values and args() packs them into the seven
// inputs the plug-in takes, which the tests pass on or alter by position. A call returns the
// starts P0, the info struct and a numeric fault code, in that order. Malformed arguments make the
// call itself fail, whereas non-finite values let it succeed and show up in the fault code.
class SpotfindInternal : public PluginHost {
  protected:
    SpotfindInternal() : PluginHost(SPOTFIND_INTERNAL_PLUGIN) {}

    // A spot of the given height at zero-based (row, column) on a flat background.
    std::vector<double> image(int rows, int columns, int frames, double row, double column) {
        // Rows vary fastest, then columns, then frames, which is the host's column-major layout.
        // The frame index does not enter the formula, so a movie repeats one identical image.
        std::vector<double> values;
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < columns; ++c)
                for (int r = 0; r < rows; ++r)
                    values.push_back(10.0 + 300.0 * std::exp(-((r - row) * (r - row) +
                                                               (c - column) * (c - column)) /
                                                             3.38));
        return values;
    }
    // The order is DATA, D, WIDTH, THRESHOLD, MINDISTANCE, MAXSPOTS, VARIANCE; the refusal cases
    // replace inputs by these positions. WIDTH 3.38 is 2 * 1.3^2, the divisor image() uses, Inf
    // sets no limit on spots, and the 0-by-0 array is the [] form of VARIANCE.
    std::vector<const mxArray*> args(const mxArray* data, double dims = 2) {
        return {data, scalar(dims), scalar(3.38), scalar(5), scalar(1.3),
                scalar(std::numeric_limits<double>::infinity()), doubles({0, 0})};
    }
    const mxArray* field(const mxArray* info, const char* name) {
        const mxArray* value = mxGetField_700(info, 0, name);
        EXPECT_NE(value, nullptr) << name;
        return value;
    }
};

TEST_F(SpotfindInternal, RefusesMalformedCalls) {
    mxArray* data = doubles({20, 20}, image(20, 20, 1, 8, 12));
    struct Case {
        std::vector<const mxArray*> inputs;
        const char* error;
    };
    std::vector<const mxArray*> good = args(data);
    // Works on a copy of the valid inputs, so a case has one wrong argument and its error can come
    // from nothing else.
    auto with = [&](size_t at, const mxArray* value) {
        std::vector<const mxArray*> inputs = good;
        inputs[at] = value;
        return inputs;
    };
    // The last case has four dimensions with D = 2, one more than the D + 1 = 3 allowed.
    const Case cases[] = {
        {{data, scalar(2)}, "internal to spotfind"},
        {with(0, text("abc")), "DATA must be a real numeric array"},
        {with(1, scalar(4)), "D must be 1, 2 or 3"},
        {with(2, scalar(0)), "WIDTH must be a positive finite number"},
        {with(3, scalar(std::nan(""))), "THRESHOLD must be a finite real number"},
        {with(4, scalar(-1)), "MINDISTANCE must be a non-negative number"},
        {with(5, scalar(1.5)), "MAXSPOTS must be a non-negative whole number or Inf"},
        {with(6, doubles({3, 3})), "VARIANCE must be [], a real scalar or a real array"},
        {with(0, doubles({2, 2, 2, 2})), "DATA may have at most D + 1 dimensions"},
    };
    for (const Case& c : cases) {
        const CallResult result = call(3, c.inputs);
        EXPECT_TRUE(result.failed);
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
}

TEST_F(SpotfindInternal, ReturnsStartsInSpotcostsCoordinatesAndInfo) {
    mxArray* data = doubles({20, 16}, image(20, 16, 1, 8, 12));
    const CallResult result = call(3, args(data));
    ASSERT_FALSE(result.failed) << result.error;
    // P0 = [background; width; amplitude; row - 10; column - 8]
    const std::vector<double> p0 = valuesOf(result.outputs[0]);
    ASSERT_EQ(p0.size(), 5u);
    EXPECT_NEAR(p0[0], 10.0, 1e-6);
    // WIDTH comes back unchanged, hence exact equality, while the amplitude is an estimate and
    // gets 15 % of 300 as tolerance.
    EXPECT_EQ(p0[1], 3.38);
    EXPECT_NEAR(p0[2], 300.0, 45.0);
    EXPECT_NEAR(p0[3], 8 - 10, 0.15);
    EXPECT_NEAR(p0[4], 12 - 8, 0.15);
    const mxArray* info = result.outputs[1];
    // Positions are one-based: the spot at zero-based row 8 has p0[3] near 8 - 10 = -2, and -2 +
    // 11 = 9; column 12 gives 4 + 9 = 13.
    EXPECT_EQ(valuesOf(field(info, "position")), (std::vector<double>{p0[3] + 11, p0[4] + 9}));
    EXPECT_EQ(valuesOf(field(info, "amplitude")), (std::vector<double>{p0[2]}));
    EXPECT_EQ(valuesOf(field(info, "frame")), (std::vector<double>{1}));
    EXPECT_GT(scalarOf(field(info, "score")), 5.0);
    EXPECT_EQ(scalarOf(field(info, "background")), p0[0]);
    EXPECT_EQ(scalarOf(result.outputs[2]), 0.0);

    // three frames: a 1-by-3 cell of starts
    mxArray* movie = doubles({20, 16, 3}, image(20, 16, 3, 8, 12));
    const CallResult frames = call(2, args(movie));
    ASSERT_FALSE(frames.failed) << frames.error;
    EXPECT_EQ(mxGetClassID(frames.outputs[0]), mxCELL_CLASS);
    EXPECT_EQ(dimsOf(frames.outputs[0]), (std::vector<int>{1, 3}));
    // The frames are copies of the single image above, so their starts must equal p0 exactly.
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(valuesOf(mxGetCell_700(frames.outputs[0], f)), p0);
    EXPECT_EQ(valuesOf(field(frames.outputs[1], "frame")), (std::vector<double>{1, 2, 3}));
}

// Faults are reported as the third output, with P0 and info empty, for spotfind.m to raise
// under its own name: values that are not finite, and a WIDTH whose sigma exceeds the
// frame's largest size (16 px here; a sigma of 1e7 px would take the filters gigabytes).
TEST_F(SpotfindInternal, ReportsFaultsInsteadOfRaising) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int badData; // index of an Inf in DATA, or -1
        double variance; // NaN for a Variance of NaN, 0 for none
        double sigma;
        double fault;
    };
    const Case cases[] = {
        {5, 0, 1.3, 1},       {-1, std::nan(""), 1.3, 2}, {-1, 0, 20.0, 4},
        {-1, 0, 1e7, 4},      {5, 0, 1e7, 4},             {-1, 0, 20.0 * 0.8, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> values = image(16, 12, 1, 8, 6);
        if (c.badData >= 0)
            values[size_t(c.badData)] = inf;
        std::vector<const mxArray*> inputs = args(doubles({16, 12}, values));
        inputs[2] = scalar(2.0 * c.sigma * c.sigma);
        if (c.variance != 0)
            inputs[6] = scalar(c.variance);
        const CallResult result = call(3, inputs);
        ASSERT_FALSE(result.failed) << result.error;
        EXPECT_EQ(scalarOf(result.outputs[2]), c.fault) << c.sigma;
        if (c.fault != 0)
            EXPECT_EQ(mxGetNumberOfElements(result.outputs[0]), 0u) << c.sigma;
        else
            EXPECT_GE(mxGetNumberOfElements(result.outputs[0]), 2u);
    }
}

} // namespace
