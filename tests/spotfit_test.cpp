// spotfit driven through the stand-in host, as the host loads and calls it: its refusals,
// a fit of noise-free data, options as a struct, and the batch form against the frame form.
#include "plugin_host.h"

#include <cmath>
#include <limits>

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// The model written out directly over a D-dimensional grid, centres relative to
// floor(size / 2).
std::vector<double> model(const std::vector<int>& sizes, const std::vector<double>& params,
                          int fitDims) {
    // Values are laid out first dimension fastest, the host's column-major order, so the result
    // can be handed to doubles() with the same sizes.
    size_t count = 1;
    for (int size : sizes)
        count *= size_t(size);
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) {
        // The linear index is peeled into zero-based coordinates: on a 15-by-15 grid i = 32 gives
        // 32 % 15 = 2, then rest = 2, so the point is row 2, column 2.
        size_t rest = i;
        int coord[3] = {};
        for (int d = 0; d < 3; ++d) {
            // A dimension that sizes does not list counts as size 1: its coordinate stays 0 and
            // rest is unchanged.
            const int size = d < int(sizes.size()) ? sizes[size_t(d)] : 1;
            coord[d] = int(rest % size_t(size));
            rest /= size_t(size);
        }
        double m = params[0];
        // The first two values are offset and width, and each peak takes fitDims + 1 more. With 5
        // values and fitDims = 2, k = 0 starts at 2 and k = 1 would start at 5, so there is one
        // peak; with just 2 values the model is the flat offset.
        for (size_t k = 0; 2 + k * size_t(fitDims + 1) < params.size(); ++k) {
            const double* peak = &params[2 + k * size_t(fitDims + 1)];
            double s = 0.0;
            for (int d = 0; d < fitDims; ++d) {
                // Integer division sets the origin: for size 15 it is pixel 7, so an offset of 0.4
                // puts the centre at 7.4 counted from zero. sizes must list at least fitDims
                // entries, as this lookup has no fallback like the one above.
                const double centre = double(sizes[size_t(d)] / 2) + peak[1 + d];
                s += (coord[d] - centre) * (coord[d] - centre);
            }
            // The squared distance is divided by the width itself, so the width is 2 * sigma^2:
            // 3.4 means a sigma of about 1.3 pixels. All peaks share it.
            m += peak[0] * std::exp(-s / params[1]);
        }
        values[i] = m;
    }
    return values;
}

// Fixture for the spotfit plugin, with helpers to read the info struct and to build an options
// struct.
class Spotfit : public PluginHost {
  protected:
    Spotfit() : PluginHost(SPOTFIT_PLUGIN) {}

    // Needs a call that asked for two outputs, because at(1) throws when there is no second one.
    // EXPECT does not stop the test, so a null info is checked again before its field is read.
    const mxArray* field(const CallResult& result, const char* name) {
        const mxArray* info = result.outputs.at(1);
        EXPECT_NE(info, nullptr);
        const mxArray* value = info ? mxGetField_700(info, 0, name) : nullptr;
        EXPECT_NE(value, nullptr) << name;
        return value;
    }
    std::string textOf(const mxArray* array) {
        // One char more than the text, for the terminating null that mxGetString writes; without
        // it the last character would be cut off.
        std::vector<char> buffer(numberOfChars(array) + 1);
        mxGetString_700(array, buffer.data(), int(buffer.size()));
        return buffer.data();
    }
    static size_t numberOfChars(const mxArray* array) { return mxGetM(array) * mxGetN(array); }
    // Builds a 1-by-1 struct with the fields in the order given. The struct takes each value over
    // instead of copying it and frees it with itself, so pass arrays fresh from an mxCreate
    // function that nothing else will destroy.
    mxArray* options(const std::vector<std::pair<const char*, mxArray*>>& fields) {
        std::vector<const char*> names;
        for (const auto& f : fields)
            names.push_back(f.first);
        mxArray* s = own(mxCreateStructMatrix_700(1, 1, int(names.size()), names.data()));
        for (size_t i = 0; i < fields.size(); ++i)
            mxSetFieldByNumber_700(s, 0, int(i), fields[i].second);
        return s;
    }
};

// 15-by-15, one spot: the truth and its noise-free image.
const std::vector<double> truth = {10.0, 3.4, 200.0, 0.4, -0.3};
// Every parameter starts off the truth, the centre by 0.6 and 0.7 pixels, so the fit has to move
// all five.
const std::vector<double> start = {9.0, 3.0, 150.0, 1.0, -1.0};

// Each row is one call that must be refused, with the number of outputs it asks for and the
// complete message. Messages are compared whole, so rewording one in the plugin means changing it
// here too.
TEST_F(Spotfit, RefusesMalformedCallsBeforeAnyWork) {
    const std::vector<double> image = model({15, 15}, truth, 2);
    mxArray* data = doubles({15, 15}, image);
    mxArray* p0 = column(start);
    struct Case {
        std::vector<const mxArray*> inputs;
        int numOutputs;
        const char* error;
    };
    // Several rows guard against lenient reading. D = 2.5, 2.999 and -0.5 would become 2, 2 and 0
    // if cut to an integer, and {2, 99} would pass if just its first element were read. The column
    // of 'm', 's', 'e' spells a valid method when read in memory order, so its shape must count.
    // For D = 2 a start holds 2, 5, 8 and so on values, so 4 is refused. In the last row the model
    // peaks at -1 + 0.5 = -0.5, so no point is positive.
    const Case cases[] = {
        {{data, text("idiv"), scalar(2)}, 1,
         "usage: [P, info] = spotfit(DATA, METHOD, D, P0, options)"},
        {{data, text("idiv"), scalar(2), p0}, 3, "Too many outputs: spotfit returns at most 2 (P, info)."},
        {{doubles({0, 3}), text("idiv"), scalar(2), p0}, 1,
         "DATA holds no values: there is nothing to fit."},
        {{text("abc"), text("idiv"), scalar(2), p0}, 1,
         "DATA must be a real numeric array (not complex, sparse or text)."},
        {{data, text({"m", "s", "e"}), scalar(2), p0}, 1,
         "Invalid method. Valid methods are : 'mse', 'idiv' and 'fidiv' (one row of text, "
         "matched exactly)"},
        {{data, scalar(1), scalar(2), p0}, 1,
         "The method must be given as text: 'mse', 'idiv' or 'fidiv'"},
        {{data, text("idiv"), scalar(2), column({1, nan, 1, 0, 0})}, 1,
         "P0 must hold finite values only"},
        {{data, text("idiv"), scalar(4), p0}, 1,
         "The number of dimensions to fit must be 0, 1, 2 or 3."},
        {{data, text("idiv"), scalar(2.5), p0}, 1,
         "The number of dimensions to fit must be 0, 1, 2 or 3."},
        {{data, text("idiv"), scalar(2.999), p0}, 1,
         "The number of dimensions to fit must be 0, 1, 2 or 3."},
        {{data, text("idiv"), scalar(-0.5), p0}, 1,
         "The number of dimensions to fit must be 0, 1, 2 or 3."},
        {{data, text("idiv"), doubles({1, 2}, {2, 99}), p0}, 1,
         "The number of dimensions to fit must be 0, 1, 2 or 3."},
        {{data, text("idiv"), scalar(2), p0, text("Lower"),
          array(mxLOGICAL_CLASS, {1, 5}, {0, 1, 0, 0, 0})}, 1,
         "option Lower must be real numbers (-Inf for no bound)"},
        {{data, text("idiv"), scalar(2), p0, text("Upper"),
          array(mxLOGICAL_CLASS, {1, 5}, {1, 1, 1, 1, 1})}, 1,
         "option Upper must be real numbers (Inf for no bound)"},
        {{doubles({15, 15}, std::vector<double>(225, 1e120)), text("mse"), scalar(2), p0}, 1,
         "DATA holds values up to 1e+120: beyond 1e100 in magnitude the fit's sums overflow; "
         "scale the data (to photons, say) before fitting."},
        {{doubles({15, 15}, std::vector<double>(225, 1e-120)), text("idiv"), scalar(2),
          column({1e-120, 3.4, 1e-120, 0, 0})}, 1,
         "DATA's values are all below 1e-120 in magnitude: below 1e-100 the fit's sums lose "
         "their digits; scale the data (to photons, say) before fitting."},
        {{data, text("idiv"), scalar(2), column({1, 1, 1, 0})}, 1,
         "P0 holds 4 values; it must hold 2 + n*(D+1) = 2 + n*3 (offset, width, then an "
         "amplitude and 2 centre coordinates per spot)"},
        {{data, text("idiv"), scalar(2), doubles({5, 2}, {1, 1, 1, 0, 0, 1, 1, 1, 0, 0})}, 1,
         "DATA's size along dimension 3 (D + 1) is 1, but P0 has 2 columns: the batch form "
         "takes one region per slice along dimension D + 1."},
        {{data, text("idiv"), scalar(2), p0, text("Fixed")}, 1,
         "options must be a struct or name/value pairs"},
        {{data, text("idiv"), scalar(2), p0, text("Damping"), scalar(1)}, 1,
         "unknown option \"Damping\"; the options are MaxIterations, FunctionTolerance, "
         "StepTolerance, Fixed, Display, Threads, Lower, Upper, Covariance and Background"},
        {{data, text("idiv"), scalar(2), p0, text("Background"), doubles({15, 14})}, 1,
         "option Background must be a real numeric array of DATA's size"},
        {{data, text("idiv"), scalar(2), p0, text("Background"), doubles({15, 15, 2})}, 1,
         "option Background must be a real numeric array of DATA's size"},
        {{data, text("idiv"), scalar(2), p0, text("Background"),
          doubles({15, 15}, std::vector<double>(225, -0.5))}, 1,
         "option Background must hold finite values >= 0 (a known background of photons per "
         "point)"},
        {{data, text("idiv"), scalar(2), p0, text("Background"),
          doubles({15, 15}, std::vector<double>(225, nan))}, 1,
         "option Background must hold finite values >= 0 (a known background of photons per "
         "point)"},
        {{data, text("idiv"), scalar(2), p0, text("threads"), scalar(0)}, 1,
         "option Threads must be a positive whole number"},
        {{doubles({15, 15}, std::vector<double>(225, -1.0)), text("idiv"), scalar(2), p0}, 1,
         "DATA holds negative values, which 'idiv' does not allow (Poisson counts are 0 or "
         "more); use 'mse' for data with negative values."},
        {{doubles({15, 15}, std::vector<double>(225, inf)), text("mse"), scalar(2), p0}, 1,
         "DATA holds NaN or Inf values: such data cannot be fitted."},
        {{data, text("idiv"), scalar(2), column({-1, 1, 0.5, 0, 0})}, 1,
         "P0 gives model values <= 0, which 'idiv' does not allow, or an error that is not "
         "finite; start from other values"},
    };
    for (const Case& c : cases) {
        const CallResult result = call(c.numOutputs, c.inputs);
        EXPECT_TRUE(result.failed) << c.error;
        EXPECT_EQ(result.error, c.error);
        // A refused call must leave no trace: nothing printed and no output array set.
        EXPECT_EQ(result.printed, "");
        for (mxArray* output : result.outputs)
            EXPECT_EQ(output, nullptr);
    }
}

TEST_F(Spotfit, FitsNoiseFreeDataToTheTruth) {
    for (const char* method : {"mse", "idiv", "fidiv"}) {
        // The data are the model itself, so the truth is the exact minimum for all three methods
        // and one set of expectations serves them.
        const CallResult result = call(
            2, {doubles({15, 15}, model({15, 15}, truth, 2)), text(method), scalar(2), column(start)});
        ASSERT_FALSE(result.failed) << result.error;
        const std::vector<double> p = valuesOf(result.outputs[0]);
        ASSERT_EQ(p.size(), truth.size());
        // The tolerance is relative with a floor: about 0.02 for the amplitude of 200, and 1.3e-4
        // for the centre at -0.3, where a purely relative one would be too tight.
        for (size_t i = 0; i < p.size(); ++i)
            EXPECT_NEAR(p[i], truth[i], 1e-4 * (std::fabs(truth[i]) + 1.0)) << method << " " << i;
        EXPECT_GT(scalarOf(field(result, "exitflag")), 0.0);
        if (std::string(method) != "fidiv") { // fidiv's ERR keeps the data's own terms
            EXPECT_NEAR(scalarOf(field(result, "err")), 0.0, 1e-6);
        }
        // 15 * 15 = 225 points less the 5 free parameters.
        EXPECT_EQ(scalarOf(field(result, "dof")), 225.0 - 5.0);
        EXPECT_EQ(dimsOf(field(result, "cov")), (std::vector<int>{5, 5}));
        EXPECT_EQ(dimsOf(field(result, "stderr")), (std::vector<int>{5, 1}));
        EXPECT_EQ(textOf(field(result, "message")).substr(0, 10), "converged:");
        // Only one of the two noise measures applies to a method and the other is NaN: 'mse' has
        // no deviance, the other two no variance. The deviance falls to 0 on exact data for
        // 'fidiv' as well, although its err does not.
        if (std::string(method) == "mse") {
            EXPECT_TRUE(std::isnan(scalarOf(field(result, "deviance"))));
        } else {
            EXPECT_TRUE(std::isnan(scalarOf(field(result, "variance"))));
            EXPECT_NEAR(scalarOf(field(result, "deviance")), 0.0, 1e-6);
        }
    }
}

TEST_F(Spotfit, OptionsAsAStructWithNamesInAnyCase) {
    mxArray* fixed = array(mxLOGICAL_CLASS, {1, 5}, {0, 1, 0, 0, 0});
    // The struct form must accept lower and upper case names, the short MAXITER for MaxIterations,
    // an empty matrix as a value, and a Fixed mask that is false throughout and so holds nothing.
    const CallResult result =
        call(2, {doubles({15, 15}, model({15, 15}, truth, 2)), text("mse"), scalar(2),
                 column({9.0, 3.4, 150.0, 1.0, -1.0}),
                 options({{"fixed", mxCreateLogicalMatrix_700(1, 5)},
                          {"MAXITER", mxCreateDoubleMatrix_700(0, 0, mxREAL)},
                          {"Display", mxCreateString("final")}})});
    ASSERT_FALSE(result.failed) << result.error;
    // The 19 characters are "spotfit: " (9) and "converged:" (10).
    EXPECT_EQ(result.printed.substr(0, 19), "spotfit: converged:");
    // The same options as name/value pairs, now with the width held. Its start is already the true
    // 3.4, so the remaining four parameters can still reach an exact fit.
    const CallResult fixedWidth = call(2, {doubles({15, 15}, model({15, 15}, truth, 2)),
                                           text("mse"), scalar(2), column({9.0, 3.4, 150.0, 1.0, -1.0}),
                                           text("Fixed"), fixed, text("display"), text("iter")});
    ASSERT_FALSE(fixedWidth.failed) << fixedWidth.error;
    // Compared exactly, not within a tolerance: a fixed parameter must come back untouched.
    EXPECT_EQ(valuesOf(fixedWidth.outputs[0])[1], 3.4);
    // The covariance covers the free parameters only, so one fixed out of five leaves 4-by-4.
    EXPECT_EQ(dimsOf(field(fixedWidth, "cov")), (std::vector<int>{4, 4}));
    size_t lines = 0;
    for (char c : fixedWidth.printed)
        lines += c == '\n';
    // With Display at 'iter' the output is one line per iteration and two more: 6 iterations would
    // print 8 lines.
    EXPECT_EQ(double(lines), scalarOf(field(fixedWidth, "iterations")) + 2.0);
}

// Three 11-by-11 regions with different spots, one holding a NaN: each fitted region is
// the frame fit of its data alone, bit for bit, for one and for two threads.
TEST_F(Spotfit, BatchEqualsFrameByFrameForAnyThreadCount) {
    const int K = 3;
    const std::vector<std::vector<double>> truths = {
        {5.0, 2.4, 120.0, 0.3, -0.2}, {4.0, 2.6, 90.0, -0.6, 0.4}, {6.0, 2.2, 150.0, 0.1, 0.5}};
    std::vector<double> regions, starts;
    for (int k = 0; k < K; ++k) {
        // Since 7 leaves 1 when divided by 3, the pattern below adds 1 where i + k is a multiple
        // of 3 and subtracts 0.5 elsewhere. It sums to 0 over any three neighbours and shifts by
        // one from region to region. Rounding then gives whole counts, which stay positive as
        // 'idiv' needs.
        std::vector<double> m = model({11, 11}, truths[size_t(k)], 2);
        // A fixed pattern of +-1 keeps the data off the model without a random source.
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = std::round(m[i] + ((i * 7 + size_t(k)) % 3 == 0 ? 1.0 : -0.5));
        // Appending region after region gives the 11-by-11-by-K layout, one slice per region along
        // the third dimension.
        regions.insert(regions.end(), m.begin(), m.end());
        for (double v : truths[size_t(k)])
            starts.push_back(v * 1.1 + 0.1);
    }
    // Each region has 121 values, so this is element 60 of the second region: row 5, column 5, its
    // middle pixel.
    regions[121 + 60] = nan;
    std::vector<std::vector<double>> byThreads;
    std::vector<double> flags;
#if defined(NO_THREADS)
    // Two equal entries keep the comparison below valid: it then checks that a repeated call gives
    // the same bits.
    const std::vector<double> threadCounts = {1.0, 1.0}; // the emulator cannot start threads
#else
    const std::vector<double> threadCounts = {1.0, 2.0};
#endif
    for (double threads : threadCounts) {
        const CallResult batch = call(2, {doubles({11, 11, K}, regions), text("idiv"), scalar(2),
                                          doubles({5, K}, starts), text("Threads"), scalar(threads)});
        ASSERT_FALSE(batch.failed) << batch.error;
        EXPECT_EQ(dimsOf(field(batch, "cov")), (std::vector<int>{5, 5, K}));
        // P and cov are joined into one vector per thread count: 5 * 3 = 15 parameters, then 25 *
        // 3 = 75 covariance values. The offsets further down rely on this order.
        std::vector<double> all = valuesOf(batch.outputs[0]);
        const std::vector<double> cov = valuesOf(field(batch, "cov"));
        all.insert(all.end(), cov.begin(), cov.end());
        byThreads.push_back(all);
        flags = valuesOf(field(batch, "exitflag"));
        const mxArray* messages = field(batch, "message");
        EXPECT_EQ(mxGetClassID(messages), mxCELL_CLASS);
        EXPECT_EQ(textOf(mxGetCell_700(messages, 1)), "not fitted: the data hold NaN or Inf");
    }
    ASSERT_EQ(byThreads[0].size(), byThreads[1].size());
    // Bits are compared because == is false for two NaNs and true for 0 and -0.
    for (size_t i = 0; i < byThreads[0].size(); ++i)
        EXPECT_TRUE(sameBits(byThreads[0][i], byThreads[1][i])) << i;
    // A region that cannot be fitted gets its own negative flag and does not make the whole call
    // fail.
    EXPECT_EQ(flags[1], -3.0);
    const std::vector<double>& batch = byThreads[0];
    // Region 1 is left out, as its NaN leaves no fit to compare.
    for (int k : {0, 2}) {
        const std::vector<double> slice(regions.begin() + 121 * k, regions.begin() + 121 * (k + 1));
        const std::vector<double> p0(starts.begin() + 5 * k, starts.begin() + 5 * (k + 1));
        const CallResult frame = call(2, {doubles({11, 11}, slice), text("idiv"), scalar(2), column(p0)});
        ASSERT_FALSE(frame.failed) << frame.error;
        EXPECT_GT(flags[size_t(k)], 0.0);
        const std::vector<double> p = valuesOf(frame.outputs[0]);
        const std::vector<double> cov = valuesOf(field(frame, "cov"));
        for (size_t i = 0; i < 5; ++i)
            EXPECT_TRUE(sameBits(batch[size_t(5 * k) + i], p[i])) << k << " " << i;
        // The covariances start after all the parameters: for k = 2 they begin at 15 + 50 = 65 and
        // end at 89, the last element.
        for (size_t i = 0; i < 25; ++i)
            EXPECT_TRUE(sameBits(batch[size_t(5 * K + 25 * k) + i], cov[i])) << k << " " << i;
    }
}

// The batch form's host memory: beyond its outputs, a call holds at most a few bytes a
// region (the exit counts before they become doubles, a byte for the messages' index) and
// a fixed amount, so its peak is about what P and info hold (twice that where a host copies
// outputs on return); and info takes a fixed number of host arrays, whatever K. Regions of
// one pixel make the outputs as small against the work as a batch gets.
TEST_F(Spotfit, BatchHoldsLittleBeyondItsOutputs) {
    struct Case {
        int numRegions;
        int numOutputs;
        const char* method;
    };
    // -1 means not measured yet. The two-output case with 4 regions must stay first, since it sets
    // the count that the cases with 20000 regions have to match.
    long arraysAtFewRegions = -1;
    for (const Case& c : {Case{4, 2, "idiv"}, Case{20000, 1, "idiv"}, Case{20000, 2, "idiv"},
                          Case{20000, 2, "mse"}}) {
        const int K = c.numRegions;
        std::vector<double> data(static_cast<size_t>(K)), starts;
        for (int k = 0; k < K; ++k) {
            data[size_t(k)] = 5.0 + k % 7;
            for (double v : {4.0, 2.0, 3.0, 0.0, 0.0})
                starts.push_back(v);
        }
        data[1] = nan; // one region not fitted: another message
        const mxArray* dataArray = doubles({1, 1, K}, data);
        const mxArray* startArray = doubles({5, K}, starts);
        // The large inputs exist before this point, so they fall in the baseline. The small
        // arguments made in the call itself are equally many in each case, so they do not upset
        // the array count, and their bytes fall under the fixed allowance.
        standinResetCounts();
        const size_t before = standinLiveBytes();
        const CallResult result = call(c.numOutputs, {dataArray, text(c.method), scalar(2),
                                                      startArray, text("Threads"), scalar(1)});
        ASSERT_FALSE(result.failed) << result.error;
        size_t outputs = 0;
        for (const mxArray* output : result.outputs)
            outputs += standinBytesOf(output);
        const size_t peak = standinPeakBytes() - before;
        // For 20000 regions the allowance beyond the outputs is 320000 + 65536 bytes. One spare
        // copy of P, at 5 doubles or 40 bytes a region, would take 800000 and fail.
        EXPECT_LE(peak, outputs + 16 * size_t(K) + (size_t(64) << 10))
            << K << " regions, " << c.numOutputs << " outputs: " << peak << " bytes at the peak, "
            << outputs << " in the outputs";
        if (c.numOutputs == 2) {
            if (arraysAtFewRegions < 0)
                arraysAtFewRegions = standinArraysMade();
            EXPECT_EQ(standinArraysMade(), arraysAtFewRegions) << K << " regions";
            const mxArray* messages = field(result, "message");
            // Stops the test on a wrong shape, before cells up to K - 1 are read.
            ASSERT_EQ(dimsOf(messages), (std::vector<int>{1, K}));
            EXPECT_EQ(textOf(mxGetCell_700(messages, 1)), "not fitted: the data hold NaN or Inf");
            EXPECT_EQ(textOf(mxGetCell_700(messages, K - 1)),
                      textOf(mxGetCell_700(messages, 0)));
            // rfind with position 0 can match only at the start, so this asks whether the message
            // begins with "converged".
            EXPECT_EQ(textOf(mxGetCell_700(messages, 0)).rfind("converged", 0), 0u)
                << textOf(mxGetCell_700(messages, 0));
        }
    }
}

} // namespace
