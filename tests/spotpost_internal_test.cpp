// The entry of spotrender, spotdrift and spotlink driven through the stand-in host, as
// their .m files call it: its refusals, and each command's outputs in the host's layout
// (1-based molecules, a struct of drift figures, a uint8 picture of three planes).
#include "plugin_host.h"

#include <cmath>
#include <limits>

namespace {

// Exercises one plug-in entry that serves several commands, chosen by the text in its first input:
// render, limits, picture, drift and link. The tests hand it small hand-made sets of localisations
// whose results can be worked out on paper, then check values, shapes and classes of the outputs.
// Coordinates travel as column-major arrays, rows before columns, while frames and molecules count
// from 1. Bad arguments fail the call; drift that cannot be estimated is reported through a code
// in the third output instead.
const double nan = std::numeric_limits<double>::quiet_NaN();

class SpotpostInternal : public PluginHost {
  protected:
    SpotpostInternal() : PluginHost(SPOTPOST_INTERNAL_PLUGIN) {}
};

TEST_F(SpotpostInternal, RefusesMalformedCalls) {
    // Arguments shared by the cases: two localisations as a column, a 0-by-0 array for an input
    // left out, and a 2-by-2 position whose rows are (3, 5) and (4, 6).
    mxArray* two = column({3, 4});
    mxArray* empty = doubles({0, 0});
    mxArray* position = doubles({2, 2}, {3, 4, 5, 6});
    struct Case {
        std::vector<const mxArray*> inputs;
        const char* error;
    };
    // The first four cases have no command, no text, an unknown command and too few inputs, and
    // get the general message. The others name the offending argument; STDERR, for instance, must
    // match the 2-by-2 POSITION, so 2 values are refused where 4 are needed.
    const Case cases[] = {
        {{}, "internal to spotrender, spotdrift and spotlink"},
        {{scalar(1)}, "internal to spotrender"},
        {{text("blur")}, "internal to spotrender"},
        {{text("render"), two}, "internal to spotrender"},
        {{text("render"), two, column({3, 4, 5}), empty, empty, doubles({1, 2}, {0.5, 0.5}),
          scalar(0.1), doubles({1, 2}, {10, 10})},
         "COLUMNS must be a real double array of 2 values"},
        {{text("render"), two, two, two, empty, doubles({1, 2}, {0.5, 0.5}), scalar(0.1),
          doubles({1, 2}, {10, 10})},
         "ROWSIGMA and COLUMNSIGMA must both be given"},
        {{text("render"), two, two, empty, empty, doubles({1, 2}, {0.5, 0.5}), scalar(0),
          doubles({1, 2}, {10, 10})},
         "PIXEL positive"},
        {{text("render"), two, two, empty, empty, doubles({1, 2}, {0.5, 0.5}), scalar(0.1),
          doubles({1, 2}, {0, 10})},
         "SIZE must hold two whole numbers"},
        {{text("drift"), two, column({3, 4}), scalar(10), doubles({1, 2}, {8, 8}), scalar(2),
          scalar(0.5), scalar(5), scalar(0.2)},
         "POSITION must be K-by-2 or K-by-3"},
        {{text("drift"), two, position, scalar(10), doubles({1, 2}, {8, 8}), scalar(1), scalar(0.5),
          scalar(5), scalar(0.2)},
         "SEGMENTS must be a whole number from 2 to NUMFRAMES"},
        {{text("drift"), two, position, scalar(10.5), doubles({1, 2}, {8, 8}), scalar(2),
          scalar(0.5), scalar(5), scalar(0.2)},
         "NUMFRAMES must be a whole number"},
        {{text("link"), two, position, doubles({2, 1}, {0.1, 0.1}), empty, empty, scalar(nan),
          scalar(1)},
         "STDERR must be a real double array of 4 values"},
        {{text("link"), two, position, position, empty, empty, scalar(nan), scalar(-1)},
         "MAXDARK a whole number >= 0"},
        {{text("link"), column({1, nan}), position, position, empty, empty, scalar(nan), scalar(1)},
         "FRAME must hold finite values"},
    };
    for (const Case& c : cases) {
        const CallResult result = call(1, c.inputs);
        EXPECT_TRUE(result.failed) << c.error;
        // Looks for a fragment only, so the text around it in the plug-in's message is free to
        // change.
        EXPECT_NE(result.error.find(c.error), std::string::npos) << c.error << ": " << result.error;
        EXPECT_EQ(result.outputs[0], nullptr);
    }
}

TEST_F(SpotpostInternal, RendersContrastsAndColours) {
    // two localisations in camera pixel (2, 3) and one in (4, 1), 2 output pixels a camera pixel
    const CallResult img = call(
        1, {text("render"), column({2.1, 2.2, 4.4}), column({3.1, 3.2, 1.3}), doubles({0, 0}),
            doubles({0, 0}), doubles({1, 2}, {0.5, 0.5}), scalar(0.5), doubles({1, 2}, {8, 6})});
    ASSERT_FALSE(img.failed) << img.error;
    EXPECT_EQ(dimsOf(img.outputs[0]), (std::vector<int>{8, 6}));
    // Output pixels are 0.5 wide and start at the edge 0.5: row 2.1 gives (2.1 - 0.5) / 0.5 = 3.2,
    // so index 3, and column 3.1 gives 5.2, so 5. The third point, (4.4, 1.3), gives 7.8 and 1.6,
    // so (7, 1). Linear indices are row + 8 * column.
    std::vector<double> expected(48, 0.0);
    expected[3 + 8 * 5] = 2.0; // rows 2.1, 2.2 -> output row 3; columns 3.1, 3.2 -> 5
    expected[7 + 8 * 1] = 1.0;
    EXPECT_EQ(valuesOf(img.outputs[0]), expected);

    const CallResult limits = call(1, {text("limits"), img.outputs[0], doubles({1, 2}, {0, 100})});
    ASSERT_FALSE(limits.failed) << limits.error;
    // The lower limit is 1 although 46 of the 48 pixels are 0: empty pixels must not count, or the
    // range 0 to 100 would begin at 0.
    EXPECT_EQ(valuesOf(limits.outputs[0]), (std::vector<double>{1, 2}));

    // The colour map is column-major too: its entries are (0, 0, 0) and (1, 0.5, 0). With limits 0
    // and 2, pixel values 0, 1 and 2 become levels 0, 0.5 and 1.
    const CallResult picture = call(1, {text("picture"), img.outputs[0], doubles({1, 2}, {0, 2}),
                                        doubles({2, 3}, {0, 1, 0, 0.5, 0, 0})});
    ASSERT_FALSE(picture.failed) << picture.error;
    EXPECT_EQ(mxGetClassID(picture.outputs[0]), mxUINT8_CLASS);
    EXPECT_EQ(dimsOf(picture.outputs[0]), (std::vector<int>{8, 6, 3}));
    // The three colour planes follow one another, 8 * 6 = 48 bytes each, so adding 48 to a red
    // index gives the green of the same pixel.
    const uint8_t* bytes = static_cast<const uint8_t*>(mxGetData(picture.outputs[0]));
    EXPECT_EQ(bytes[3 + 8 * 5], 255);      // red of the brightest
    // The green entry 0.5 gives 127.5, which must round up to 128; truncation would give 127.
    EXPECT_EQ(bytes[48 + 3 + 8 * 5], 128); // its green
    EXPECT_EQ(bytes[7 + 8], 255);          // level 0.5 rounds to the second entry
    EXPECT_EQ(bytes[0], 0);
}

TEST_F(SpotpostInternal, ReportsDriftAndItsFaults) {
    // a square of four emitters seen in every frame of 6, moving 0.5 px along rows a frame
    std::vector<double> frame, rows, columns;
    for (int f = 1; f <= 6; ++f)
        for (int k = 0; k < 4; ++k) {
            frame.push_back(f);
            // k % 2 picks row 8 or 14 and k / 2 picks column 8 or 14, the square's corners. By
            // frame 6 the rows have moved by 2.5 to at most 16.5, still inside the 24-by-24 field.
            rows.push_back(8 + 6 * (k % 2) + 0.5 * (f - 1));
            columns.push_back(8 + 6 * (k / 2));
        }
    // Rows first and then columns make the 24-by-2 matrix the command expects.
    std::vector<double> position(rows);
    position.insert(position.end(), columns.begin(), columns.end());
    mxArray* frames = column(frame);
    mxArray* positions = doubles({int(frame.size()), 2}, position);
    const CallResult result =
        call(3, {text("drift"), frames, positions, scalar(6), doubles({1, 2}, {24, 24}), scalar(3),
                 scalar(0.25), scalar(5), scalar(0.2)});
    ASSERT_FALSE(result.failed) << result.error;
    EXPECT_EQ(scalarOf(result.outputs[2]), 0.0);
    EXPECT_EQ(dimsOf(result.outputs[0]), (std::vector<int>{6, 2}));
    const std::vector<double> drift = valuesOf(result.outputs[0]);
    // Drift is relative to the first frame, so it runs from 0 to 2.5 along rows. The array is
    // 6-by-2: entries 0 to 5 are the row drift and 6 to 11 the column drift, which stays at 0.
    for (int f = 0; f < 6; ++f) {
        EXPECT_NEAR(drift[size_t(f)], 0.5 * f, 0.05) << f;
        EXPECT_NEAR(drift[size_t(6 + f)], 0.0, 0.05) << f;
    }
    const mxArray* info = result.outputs[1];
    // Six frames in three segments make two frames each, and a segment's time is the mean of its
    // frames: (1 + 2) / 2 = 1.5.
    EXPECT_EQ(valuesOf(mxGetField_700(info, 0, "segmentFrame")),
              (std::vector<double>{1.5, 3.5, 5.5}));
    // Three segments can be compared in three ways, 1-2, 1-3 and 2-3, and none may be rejected on
    // this clean movement.
    EXPECT_EQ(scalarOf(mxGetField_700(info, 0, "pairs")), 3.0);
    EXPECT_EQ(scalarOf(mxGetField_700(info, 0, "rejectedPairs")), 0.0);

    // all in the first of three segments: fault 1, empty outputs
    const CallResult fault =
        call(3, {text("drift"), frames, positions, scalar(30), doubles({1, 2}, {24, 24}), scalar(3),
                 scalar(0.25), scalar(5), scalar(0.2)});
    // Too little data is no error of the call: it succeeds, and the caller has to read the code
    // before using the empty drift.
    ASSERT_FALSE(fault.failed) << fault.error;
    EXPECT_EQ(scalarOf(fault.outputs[2]), 1.0);
    EXPECT_EQ(mxGetNumberOfElements(fault.outputs[0]), 0u);
}

TEST_F(SpotpostInternal, LinksWithOneBasedMolecules) {
    // frames 1, 2, 2: the first two one molecule, the third far away
    const CallResult result =
        call(8, {text("link"), column({1, 2, 2}), doubles({3, 2}, {5, 5.05, 20, 5, 5, 20}),
                 doubles({3, 2}, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}), column({100, 200, 50}),
                 column({3, 4, 5}), scalar(nan), scalar(1)});
    ASSERT_FALSE(result.failed) << result.error;
    // One molecule number per localisation, in input order; the outputs after it have one row per
    // molecule.
    EXPECT_EQ(valuesOf(result.outputs[0]), (std::vector<double>{1, 1, 2}));
    const std::vector<double> position = valuesOf(result.outputs[1]);
    EXPECT_EQ(dimsOf(result.outputs[1]), (std::vector<int>{2, 2}));
    // Equal errors of 0.1 give the plain mean of 5 and 5.05. Weighting by the photons 100 and 200
    // would give 5.033 instead. Index 1 is the row of the second molecule, as the 2-by-2 array
    // lists rows first.
    EXPECT_NEAR(position[0], 5.025, 1e-12);
    EXPECT_EQ(position[1], 20.0);
    // Two positions with equal errors combine to 0.1 / sqrt(2), about 0.0707.
    EXPECT_NEAR(valuesOf(result.outputs[2])[0], 0.1 / std::sqrt(2.0), 1e-12);
    EXPECT_EQ(valuesOf(result.outputs[3]), (std::vector<double>{1, 2}));    // first frames
    EXPECT_EQ(valuesOf(result.outputs[4]), (std::vector<double>{2, 1}));    // lengths
    EXPECT_EQ(valuesOf(result.outputs[5]), (std::vector<double>{2, 1}));    // counts
    EXPECT_EQ(valuesOf(result.outputs[6]), (std::vector<double>{300, 50})); // photons
    // The values 3 and 4 of the two linked localisations add in quadrature: sqrt(9 + 16) = 5.
    EXPECT_NEAR(valuesOf(result.outputs[7])[0], 5.0, 1e-12);
}

} // namespace
