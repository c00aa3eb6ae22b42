// spotcost driven through the stand-in host, as the host loads and calls it.
#include "plugin_host.h"

#include <cmath>
#include <limits>

#if defined(__linux__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
// The two tests under this switch need fork, /proc/self/statm and RLIMIT_AS. AddressSanitizer
// reserves a huge range of address space, so a cap on address space cannot work under it. Where
// the macro stays undefined, #if reads it as 0 and both tests drop out of the build.
#define HEAP_LIMIT_TEST 1
#include "proc_meminfo.h"

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// The tests compare these texts by equality, so the wording, down to the space before a colon and
// the final punctuation, is part of the contract under test.
const char* const inputCountError = "1 or 3 inputs required";
const char* const noOutputError = "When submitting data, no output is returned!";
const char* const invalidMethodError =
    "Invalid method. Valid methods are : 'mse', 'idiv' and 'fidiv'";
const char* const shapeError = "All parameters should be in a single vector.";
const char* const countError =
    "Number of parameters (2 globals and rest) does not match with number of dimensions to fit.";
const char* const noDataError = "Please provide just the data matrix first";

const double inf = std::numeric_limits<double>::infinity();
// Besides serving as input, this is what totalOf returns on failure. NaN equals nothing, so a
// later EXPECT_EQ on that result fails as well.
const double nan = std::numeric_limits<double>::quiet_NaN();

// The model written out directly: element i of data of the given sizes, centres given
// relative to floor(size / 2), peaks added in order onto the offset.
double expectedModel(const std::vector<int>& sizes, const std::vector<double>& params, int fitDims,
                     size_t i) {
    int coord[3] = {0, 0, 0};
    // The index is split column-major, first size fastest. For sizes {4, 3, 2} and i = 17: 17 % 4
    // = 1 leaves 4, 4 % 3 = 1 leaves 1, 1 % 2 = 1, giving coordinates (1, 1, 1).
    size_t rest = i;
    for (int d = 0; d < 3; ++d) {
        // A dimension past the end of sizes counts as size 1, so its coordinate stays 0 and the
        // division leaves rest unchanged.
        const int size = d < int(sizes.size()) ? sizes[size_t(d)] : 1;
        coord[d] = int(rest % size_t(size));
        rest /= size_t(size);
    }
    double m = params[0];
    // A peak is one amplitude followed by fitDims offsets. With fitDims = 2 the stride is 3 and
    // peaks start at params[2], params[5], params[8]. With fitDims = 0 each further value is a
    // peak whose distance is 0, so it adds its amplitude everywhere.
    const size_t stride = size_t(fitDims) + 1;
    // For a vector of one value the condition 2 < 1 fails at once, so params[1], which does not
    // exist then, is not read.
    for (size_t k = 0; 2 + k * stride < params.size(); ++k) {
        const double* peak = &params[2 + k * stride];
        double s = 0.0;
        for (int d = 0; d < fitDims; ++d) {
            const int size = d < int(sizes.size()) ? sizes[size_t(d)] : 1;
            // The division is done in integers before the conversion: size 5 and size 4 both put
            // the centre at 2.
            const double centre = double(size / 2) + peak[1 + d];
            s += (coord[d] - centre) * (coord[d] - centre);
        }
        // Callers compare the result with EXPECT_EQ, so the order of the arithmetic matters:
        // summing the peaks differently could change the last bits. The squared distance is
        // divided by params[1] itself, not by its square.
        m += peak[0] * std::exp(-s / params[1]);
    }
    return m;
}

// Fixture for both forms of the call: three inputs submit data, a method and the number of
// dimensions to fit (D), and one input evaluates parameters against what was submitted last. The
// state lives in the loaded plug-in between calls, so the order of calls within a test matters,
// and the tests that expect no data count on a new fixture starting empty.
class Spotcost : public PluginHost {
  protected:
    explicit Spotcost(const char* path = SPOTCOST_PLUGIN) : PluginHost(path) {}

    // Requests zero outputs, because a submission that asks for one is refused.
    CallResult submit(const mxArray* data, const std::string& method, double fitDims) {
        return call(0, {data, text(method), scalar(fitDims)});
    }
    // The parameters go in as a single column, the shape the plug-in accepts. The default of three
    // outputs gives the total, the model and the elements.
    CallResult evaluate(const std::vector<double>& params, int numOutputs = 3) {
        return call(numOutputs, {column(params)});
    }
    // Submits successfully or fails the test.
    void submitOk(const mxArray* data, const std::string& method, double fitDims) {
        const CallResult r = submit(data, method, fitDims);
        // ASSERT_FALSE returns from this helper alone, so the calling test carries on after a
        // failed submission, though it is already marked as failed.
        ASSERT_FALSE(r.failed) << r.error;
    }
    // Returns a value, so it cannot use ASSERT macros, which need a void function. On failure it
    // records the error and gives NaN without touching the output.
    double totalOf(const std::vector<double>& params) {
        const CallResult r = evaluate(params, 1);
        EXPECT_FALSE(r.failed) << r.error;
        return r.failed ? nan : scalarOf(r.outputs[0]);
    }
};

TEST_F(Spotcost, WrongInputCountsPrintTheCountAndFail) {
    // The counts 1 and 3 are left out because they select evaluation and submission.
    for (int count : {0, 2, 4, 5}) {
        std::vector<const mxArray*> inputs;
        for (int i = 0; i < count; ++i)
            inputs.push_back(scalar(1.0));
        const CallResult r = call(1, inputs);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, inputCountError);
        EXPECT_EQ(r.printed, "Nr of parameters: " + std::to_string(count) + "\n");
        EXPECT_EQ(r.outputs[0], nullptr);
    }
    // Two inputs, even data and a valid method, change nothing.
    const CallResult two = call(0, {doubles({2, 2}, {1, 2, 3, 4}), text("mse")});
    EXPECT_EQ(two.error, inputCountError);
    // The refused two-input call must not have stored its matrix. {0, 1} has a valid length, so
    // the lack of data is what stops this call.
    EXPECT_EQ(evaluate({0, 1}).error, noDataError);
}

// D is 0 before any submission, so lengths 2, 1 and 7 all pass the count check and each call gets
// as far as the check for data.
TEST_F(Spotcost, EvaluationBeforeSubmissionAsksForData) {
    for (const std::vector<double>& params :
         std::vector<std::vector<double>>{{0, 1}, {5}, {1, 2, 3, 4, 5, 6, 7}}) {
        const CallResult r = evaluate(params);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, noDataError);
        for (mxArray* out : r.outputs)
            EXPECT_EQ(out, nullptr);
    }
}

TEST_F(Spotcost, SubmissionKeepsShapeAndOutputsFollowIt) {
    // expectedCount is the number of values over all dimensions, checked separately from the list
    // of sizes.
    struct Case {
        std::vector<int> dims;
        std::vector<int> expectedDims;
        size_t expectedCount;
    };
    const std::vector<Case> cases = {
        {{64, 48}, {64, 48}, 3072}, {{10, 20, 30}, {10, 20, 30}, 6000},
        {{1, 7}, {1, 7}, 7},        {{4, 3, 2, 5}, {4, 3, 2, 5}, 120},
        {{3, 1}, {3, 1}, 3},
    };
    for (const Case& c : cases) {
        submitOk(doubles(c.dims), "mse", 2);
        // Two values mean an offset and a width with no peak, a length that is valid for any D and
        // so for data of any rank.
        const CallResult r = evaluate({1.5, 1});
        ASSERT_FALSE(r.failed) << r.error;
        EXPECT_EQ(dimsOf(r.outputs[1]), c.expectedDims);
        EXPECT_EQ(dimsOf(r.outputs[2]), c.expectedDims);
        // mxGetN multiplies all sizes after the first, so the product covers arrays of higher
        // rank: for {4, 3, 2, 5} it is 4 * 30 = 120.
        EXPECT_EQ(mxGetM(r.outputs[1]) * mxGetN(r.outputs[1]), c.expectedCount);
        EXPECT_EQ(dimsOf(r.outputs[0]), (std::vector<int>{1, 1}));
    }
}

TEST_F(Spotcost, MethodNamesMatchExactly) {
    const mxArray* data = doubles({2, 1}, {1.0, 4.0});
    // params: offset 2, no peak: model 2 everywhere.
    struct Case {
        const char* name;
        double total;
    };
    // With values 1 and 4 against a model of 2, idiv gives 0.3069 + 0.7726 = 1.0794 and fidiv
    // gives 1.3069 - 0.7726 = 0.5343, while mse gives 1 + 4 = 5. The totals differ, so a name
    // mapped to the wrong measure shows.
    const double idiv =
        (std::log(1.0 / 2.0) * 1.0 - (1.0 - 2.0)) + (std::log(4.0 / 2.0) * 4.0 - (4.0 - 2.0));
    const double fidiv = (2.0 - std::log(2.0) * 1.0) + (2.0 - std::log(2.0) * 4.0);
    for (const Case& c : {Case{"mse", 1.0 + 4.0}, Case{"idiv", idiv}, Case{"fidiv", fidiv}}) {
        submitOk(data, c.name, 0);
        // EXPECT_DOUBLE_EQ allows four units in the last place, which leaves room for rounding in
        // the logarithms and the sum.
        EXPECT_DOUBLE_EQ(totalOf({2, 1}), c.total) << c.name;
    }
    // These cover wrong case, spaces before and after, a valid name with something appended and a
    // bare prefix, so neither trimming nor prefix matching can slip in.
    for (const char* wrong : {"MSE", "Idiv", " mse", "mse ", "fidiv2", "", "ms"}) {
        const CallResult r = submit(data, wrong, 0);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, invalidMethodError);
        EXPECT_EQ(r.printed, std::string("Requested method was ") + wrong + "\n");
    }
}

TEST_F(Spotcost, MethodTextHoldingANulIsNoMethod) {
    submitOk(doubles({2, 1}, {1, 1}), "mse", 0);
    // The printed line shows each NUL as \0, so it never reads as a valid name.
    struct Case {
        std::string method;
        const char* printed;
    };
    // The explicit lengths are needed: built from the literal alone, a std::string would stop at
    // the first NUL, and "mse\0junk" would become the valid name "mse".
    const Case cases[] = {
        {std::string("mse\0junk", 8), "Requested method was mse\\0junk\n"},
        {std::string("mse\0", 4), "Requested method was mse\\0\n"},
        {std::string("\0idiv", 5), "Requested method was \\0idiv\n"},
        {std::string("fid\0v", 5), "Requested method was fid\\0v\n"},
        {std::string("\0", 1), "Requested method was \\0\n"},
    };
    for (const Case& c : cases) {
        const CallResult r = call(0, {doubles({3, 1}, {9, 9, 9}), text(c.method), scalar(1)});
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, invalidMethodError);
        EXPECT_EQ(r.printed, c.printed);
        // The model is 3 on two values of 1, so the total is 2 * (1 - 3)^2 = 8. Had the new matrix
        // been stored, three values of 9 would give 3 * (9 - 3)^2 = 108.
        EXPECT_EQ(totalOf({3, 1}), 8.0); // the old data, measure and D
    }
}

TEST_F(Spotcost, MultiRowMethodTextIsReadWhole) {
    // Two rows "ms" / "ed" read column-major give "mesd": no method of that name.
    const CallResult r =
        call(0, {doubles({2, 2}), text(std::vector<std::string>{"ms", "ed"}), scalar(0)});
    EXPECT_EQ(r.error, invalidMethodError);
    // The printed line tells the reading orders apart, which the error alone cannot: row by row
    // would print "msed", and the first row alone "ms".
    EXPECT_EQ(r.printed, "Requested method was mesd\n");
}

TEST_F(Spotcost, FitDimsTruncateTowardZero) {
    struct Case {
        double given;
        int expected;
    };
    for (const Case& c :
         {Case{2.7, 2}, Case{3, 3}, Case{-0.4, 0}, Case{0.999, 0}, Case{1, 1}, Case{3.999, 3}}) {
        submitOk(doubles({4, 4, 4}), "mse", c.given);
        // 2 globals + one peak of D + 1 values passes; one value more passes only for D = 0.
        const size_t onePeak = size_t(2 + c.expected + 1);
        // For D = 2 this is 5 values, one peak of 3 after the globals; a sixth leaves a remainder
        // of 1. For D = 0 both 3 and 4 values pass, as each extra value is a peak of its own.
        EXPECT_FALSE(evaluate(std::vector<double>(onePeak, 1.0)).failed) << c.given;
        EXPECT_EQ(evaluate(std::vector<double>(onePeak + 1, 1.0)).error,
                  c.expected == 0 ? "" : countError)
            << c.given;
    }
}

TEST_F(Spotcost, SubmissionRequestingAnOutputChangesNothing) {
    submitOk(doubles({2, 1}, {1, 1}), "mse", 0);
    const double before = totalOf({3, 1});
    // All three inputs are valid and differ from the stored ones, so the requested output is the
    // sole reason to refuse, and any part stored too early would show below.
    const CallResult r = call(1, {doubles({3, 1}, {9, 9, 9}), text("idiv"), scalar(1)});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, noOutputError);
    EXPECT_EQ(r.outputs[0], nullptr);
    // Old data, old measure and old D still in force.
    EXPECT_EQ(totalOf({3, 1}), before);
    // One value after the globals is a whole peak for D = 0 but half a peak for D = 1, so success
    // shows that D did not change.
    EXPECT_EQ(evaluate({3, 1, 1}, 1).error, "");
}

TEST_F(Spotcost, InvalidMethodChangesNothing) {
    submitOk(doubles({2, 1}, {1, 1}), "mse", 0);
    const CallResult r = submit(doubles({3, 1}, {9, 9, 9}), "MSE", 2);
    EXPECT_EQ(r.error, invalidMethodError);
    EXPECT_EQ(totalOf({3, 1}), 8.0); // 2 x (1 - 3)^2 on the old data
    // The shape of the model comes from the stored sizes, so this would show sizes replaced ahead
    // of the method check even if the values were kept.
    EXPECT_EQ(dimsOf(evaluate({3, 1}, 2).outputs[1]), (std::vector<int>{2, 1}));
}

TEST_F(Spotcost, RefusedSubmissionsLeaveTheStateAsItWas) {
    submitOk(doubles({2, 1}, {1, 1}), "mse", 0);
    // The last size is 2 because MATLAB arrays drop trailing sizes of 1; with ones alone the array
    // would not keep 101 dimensions.
    std::vector<int> tooManyDims(100, 1);
    tooManyDims.push_back(2);
    // 65536 * 65536 is 2^32, which in 32 bits wraps to 0 and would look like an empty matrix.
    const int huge[2] = {65536, 65536};
    struct Case {
        const char* what;
        std::vector<const mxArray*> inputs;
    };
    // Each row spoils one input and keeps the other two acceptable, so a refusal can be traced to
    // the input named in what.
    const std::vector<Case> cases = {
        {"complex data", {array(mxDOUBLE_CLASS, {2, 2}, {}, mxCOMPLEX), text("mse"), scalar(0)}},
        {"sparse data", {array(mxDOUBLE_CLASS, {2, 2}, {}, mxREAL, 1), text("mse"), scalar(0)}},
        {"text data", {text("abc"), text("mse"), scalar(0)}},
        {"101 dimensions", {array(mxDOUBLE_CLASS, tooManyDims), text("mse"), scalar(0)}},
        {"2^32 values",
         {own(standinNewShapeOnly(mxDOUBLE_CLASS, 2, huge)), text("mse"), scalar(0)}},
        {"numeric method", {doubles({2, 2}), scalar(1), scalar(0)}},
        {"empty D", {doubles({2, 2}), text("mse"), doubles({0, 0})}},
        {"text D", {doubles({2, 2}), text("mse"), text("2")}},
        {"complex D",
         {doubles({2, 2}), text("mse"), array(mxDOUBLE_CLASS, {1, 1}, {1}, mxCOMPLEX)}},
        {"NaN D", {doubles({2, 2}), text("mse"), scalar(nan)}},
        {"infinite D", {doubles({2, 2}), text("mse"), scalar(inf)}},
        {"D of -1", {doubles({2, 2}), text("mse"), scalar(-1)}},
        {"D of 4", {doubles({2, 2}), text("mse"), scalar(4)}},
        {"D of 1e10", {doubles({2, 2}), text("mse"), scalar(1e10)}},
    };
    // The cases share one plug-in state, so a refusal that damaged it would also show in the cases
    // that follow.
    for (const Case& c : cases) {
        const CallResult r = call(0, c.inputs);
        EXPECT_TRUE(r.failed) << c.what;
        EXPECT_FALSE(r.error.empty()) << c.what;
        // Rules out a refusal for the wrong reason: in these cases the method is either valid or
        // not text at all, so the message about names does not apply.
        EXPECT_NE(r.error, invalidMethodError) << c.what;
        EXPECT_EQ(totalOf({3, 1}), 8.0) << c.what;
        EXPECT_EQ(evaluate({3, 1, 1}, 1).error, "") << c.what; // D still 0
    }
}

TEST_F(Spotcost, SizesAHostCutTo32BitsAreRefused) {
    // Sizes past 2^31 - 1 as a host handing them over cut to 32 bits would: the full-width
    // row and column counts give them away.
    if (sizeof(size_t) < 8)
        GTEST_SKIP() << "no such counts in a 32-bit process";
    const uint64_t twoTo32 = uint64_t(1) << 32;
    // rows and columns hold the true 64-bit counts; dims holds the sizes as they look after the
    // cut.
    struct Case {
        uint64_t rows, columns;
        std::vector<int> dims;
    };
    // In the third case 2^32 + 5 keeps its low 32 bits, which are 5. The sizes then describe 15
    // values while the column count says 4294967301, and that mismatch is what the plug-in must
    // notice.
    const std::vector<Case> cases = {
        {twoTo32 + 2, 0, {2, 0}},    // zeros(2^32 + 2, 0): would pass as 2-by-0
        {3, twoTo32, {3, 0}},        // 2^32 columns: would pass as empty
        {3, twoTo32 + 5, {3, 5}},    // would pass as 3-by-5
        {4, 2 * twoTo32, {4, 0, 2}}, // a later size cut to 0
    };
    submitOk(doubles({2, 1}, {1, 1}), "mse", 0);
    for (const Case& c : cases) {
        const CallResult r =
            call(0, {own(standinNewCutShape(mxDOUBLE_CLASS, size_t(c.rows), size_t(c.columns),
                                            int(c.dims.size()), c.dims.data())),
                     text("mse"), scalar(2)});
        EXPECT_EQ(r.error, "Array sizes above 2147483647 are not supported.") << c.rows;
        EXPECT_EQ(totalOf({3, 1}), 8.0) << c.rows; // the old data and D
    }
}

// The counterpart of the 2^32 case in RefusedSubmissionsLeaveTheStateAsItWas: the limit applies to
// the values an array really holds, so a running product must not be refused before a later 0 is
// seen.
TEST_F(Spotcost, AnySizeOfZeroMakesTheDataEmpty) {
    // Sizes multiplying past 2^31 - 1 before (or after) a 0 still hold no values.
    for (const std::vector<int>& dims :
         {std::vector<int>{65536, 32768, 0}, std::vector<int>{0, 65536, 32768},
          std::vector<int>{65536, 65536, 2, 0}, std::vector<int>{2147483647, 2, 0, 5}}) {
        // 65536 * 32768 is 2^31, one more than the largest 32-bit int, so multiplying the sizes as
        // int from left to right would overflow before reaching the 0.
        const CallResult r =
            call(0, {own(standinNewShapeOnly(mxDOUBLE_CLASS, int(dims.size()), dims.data())),
                     text("idiv"), scalar(1)});
        ASSERT_FALSE(r.failed) << r.error << " " << dims[0];
        const CallResult e = evaluate({1, 1, 1, 0});
        ASSERT_FALSE(e.failed) << e.error;
        // Compared by bits because EXPECT_EQ takes -0.0 and 0.0 as equal; an empty sum must be
        // plain +0.0.
        EXPECT_TRUE(sameBits(scalarOf(e.outputs[0]), 0.0));
        EXPECT_EQ(dimsOf(e.outputs[1]), dims);
    }
}

TEST_F(Spotcost, OtherNumericClassesAreConverted) {
    struct Case {
        int classId;
        std::vector<double> values;
    };
    for (const Case& c :
         {Case{mxUINT16_CLASS, {0, 65535, 1000, 7}}, Case{mxSINGLE_CLASS, {0.5, -2, 3, 4}},
          Case{mxLOGICAL_CLASS, {1, 0, 1, 1}}, Case{mxINT8_CLASS, {-128, 127, 0, 1}}}) {
        submitOk(array(c.classId, {2, 2}, c.values), "mse", 0);
        const CallResult r = evaluate({0, 1});
        ASSERT_FALSE(r.failed) << r.error;
        // With offset 0 and no peak the mse element is the stored value itself, so this output
        // reads the converted data back. The inputs include the ends of the integer ranges (65535,
        // -128 and 127), where a wrong width or sign would show.
        EXPECT_EQ(valuesOf(r.outputs[2]), c.values); // residual v - 0
    }
    // D as another numeric class too.
    const CallResult r = call(0, {doubles({2, 2}), text("mse"), array(mxUINT8_CLASS, {1, 1}, {2})});
    EXPECT_FALSE(r.failed) << r.error;
    // Five values are one whole peak for D = 2. D = 1 or D = 3 would leave a remainder of 1 or 3
    // and be refused.
    EXPECT_FALSE(evaluate({0, 1, 1, 0, 0}).failed);
}

// Everything changes between the two submissions: rank, number of values, measure and D. A size or
// value left over from the first 6000 would show in the shape or the elements.
TEST_F(Spotcost, SecondSmallerSubmissionReplacesTheFirst) {
    submitOk(doubles({10, 20, 30}), "mse", 1);
    submitOk(doubles({3}, {1, 2, 3}), "fidiv", 0);
    const CallResult r = evaluate({1, 1});
    ASSERT_FALSE(r.failed) << r.error;
    // A single size of 3 comes back as 3-by-1, as a MATLAB array has at least two dimensions.
    EXPECT_EQ(dimsOf(r.outputs[1]), (std::vector<int>{3, 1}));
    EXPECT_EQ(valuesOf(r.outputs[2]), (std::vector<double>{1, 1, 1})); // 1 - log(1) * v
}

// Empty data still counts as submitted, so evaluation succeeds with a total of 0 instead of asking
// for the data matrix.
TEST_F(Spotcost, EmptyDataIsPresentButHoldsNothing) {
    submitOk(doubles({0, 5}), "idiv", 2);
    const CallResult r = evaluate({1, 1, 1, 0, 0});
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_TRUE(sameBits(scalarOf(r.outputs[0]), 0.0));
    EXPECT_EQ(dimsOf(r.outputs[1]), (std::vector<int>{0, 5}));
}

// The model covers the first three sizes, here 2 * 2 * 2 = 8 elements, but the fourth size of 0
// means the arrays hold none. Looping over the first three sizes alone would read and write past
// empty arrays.
TEST_F(Spotcost, ZeroSizePastTheThirdDimensionVisitsNothing) {
    submitOk(doubles({2, 2, 2, 0}), "mse", 3);
    const CallResult r = evaluate({1, 1, 1, 0, 0, 0});
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_TRUE(sameBits(scalarOf(r.outputs[0]), 0.0));
    EXPECT_EQ(dimsOf(r.outputs[2]), (std::vector<int>{2, 2, 2, 0}));
}

TEST_F(Spotcost, ShapeTest) {
    submitOk(doubles({4, 4}), "mse", 0);
    struct Case {
        std::vector<int> dims;
        bool passes;
    };
    for (const Case& c : {Case{{3, 1}, true}, Case{{1, 1}, true}, Case{{1, 3}, false},
                          Case{{3, 1, 2}, false}, Case{{2, 2}, false}}) {
        // Six ones are enough for the largest shape in the list. 3-by-1-by-2 fails although its
        // second size is 1, because mxGetN counts the later sizes too and gives 2 columns.
        const CallResult r = call(1, {doubles(c.dims, std::vector<double>(6, 1.0))});
        EXPECT_EQ(r.failed, !c.passes);
        EXPECT_EQ(r.error, c.passes ? "" : shapeError);
    }
}

// The rule is (length - 2) % (D + 1) == 0 in signed arithmetic. For D = 2, length 8 gives 6 % 3 =
// 0 and passes, while length 7 gives 5 % 3 = 2. Length 1 gives -1 % 3 = -1 and fails; as an
// unsigned 64-bit value the -1 would be 2^64 - 1, a multiple of 3, and would wrongly pass.
TEST_F(Spotcost, CountTestUsesTheSignedRemainder) {
    struct Case {
        int fitDims;
        int length;
        bool passes;
    };
    const std::vector<Case> cases = {
        {2, 5, true},  {2, 8, true},  {2, 6, false}, {2, 7, false}, {3, 6, true},
        {3, 10, true}, {1, 1, false}, {2, 1, false}, {3, 1, false}, {2, 0, false},
        {3, 0, false}, {0, 1, true},  {0, 2, true},  {0, 9, true},  {1, 2, true},
    };
    for (const Case& c : cases) {
        submitOk(doubles({5, 4, 3}), "mse", c.fitDims);
        const CallResult r =
            call(1, {doubles({c.length, 1}, std::vector<double>(size_t(c.length), 1.0))});
        EXPECT_EQ(r.failed, !c.passes) << c.fitDims << " " << c.length;
        EXPECT_EQ(r.error, c.passes ? "" : countError) << c.fitDims << " " << c.length;
    }
}

TEST_F(Spotcost, EvaluationChecksRunInTheDocumentedOrder) {
    // Kind, then columns, then the length 2 + n(D+1) over the rows, then no values, then
    // whether data was submitted: an empty vector meets the length check first.
    const char* const noValues = "The parameter vector holds no values.";
    const char* const kindError = "The parameters must be a real double vector.";
    // This input is of the wrong kind and also empty, with no data submitted, so the message shows
    // that the kind is tested first.
    EXPECT_EQ(call(1, {array(mxSINGLE_CLASS, {0, 0})}).error, kindError);
    EXPECT_EQ(call(1, {doubles({2, 2})}).error, shapeError);
    EXPECT_EQ(call(1, {doubles({0, 1})}).error, noValues); // D is 0 before any submission
    EXPECT_EQ(call(1, {doubles({2, 1})}).error, noDataError);
    struct Case {
        int fitDims;
        std::vector<int> dims;
        const char* error;
    };
    // The length check uses the row count even when there are no columns. 5-by-0 with D = 2 gives
    // 3 % 3 = 0 and goes on to the check for values, but with D = 1 gives 3 % 2 = 1 and stops
    // there. 0-by-1 with D = 1 gives -2 % 2 = 0 and passes the length check, while with D = 2 it
    // gives -2 % 3 = -2 and does not.
    const std::vector<Case> cases = {
        {0, {0, 1}, noValues},   {1, {0, 1}, noValues},   {2, {0, 1}, countError},
        {3, {0, 1}, countError}, {2, {0, 0}, countError}, {1, {0, 0}, noValues},
        {0, {5, 0}, noValues},   {1, {5, 0}, countError}, {2, {5, 0}, noValues},
        {2, {1, 0}, countError}, {3, {6, 0}, noValues},   {0, {1, 1}, ""},
        {1, {1, 1}, countError}, {2, {1, 1}, countError}, {3, {2, 1}, ""},
    };
    for (const Case& c : cases) {
        submitOk(doubles({3, 2}), "mse", c.fitDims);
        EXPECT_EQ(call(1, {doubles(c.dims, std::vector<double>(6, 1.0))}).error, c.error)
            << c.fitDims << " " << c.dims[0] << "x" << c.dims[1];
    }
}

// Values after the first are ignored altogether, so 9, -7 or 100 in those places does not cause a
// refusal even though none of them would be valid as D.
TEST_F(Spotcost, DIsTheFirstValueOfAnyNumericArray) {
    struct Case {
        const mxArray* fitDims;
        int expected;
    };
    const Case cases[] = {
        {doubles({1, 2}, {2, 9}), 2},
        {doubles({2, 2, 2}, {1, 7, 7, 7, 7, 7, 7, 7}), 1},
        {array(mxLOGICAL_CLASS, {1, 1}, {1}), 1},
        {array(mxLOGICAL_CLASS, {1, 3}, {0, 1, 1}), 0},
        {array(mxINT64_CLASS, {1, 1}, {3}), 3},
        {array(mxSINGLE_CLASS, {3, 1}, {2.5, -7, 100}), 2},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(call(0, {doubles({4, 4, 4}), text("mse"), c.fitDims}).failed);
        // One peak of D + 1 values passes; one value more passes only for D = 0.
        const size_t onePeak = size_t(3 + c.expected);
        EXPECT_EQ(evaluate(std::vector<double>(onePeak, 1.0), 1).error, "") << c.expected;
        EXPECT_EQ(evaluate(std::vector<double>(onePeak + 1, 1.0), 1).error,
                  c.expected == 0 ? "" : countError)
            << c.expected;
    }
}

TEST_F(Spotcost, OneValueWithNoCoordinatesIsTheBackgroundAlone) {
    // D = 0 and M = 1: n is -1, no peak, the model is the offset everywhere.
    submitOk(doubles({2, 3}), "mse", 0);
    // The length passes because -1 % 1 is 0. The plug-in must treat the peak count of -1 as no
    // peaks, and must not depend on a width, since the vector ends after the offset.
    const CallResult r = evaluate({4.25});
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(valuesOf(r.outputs[1]), std::vector<double>(6, 4.25));
}

TEST_F(Spotcost, ParametersHoldingNoValuesAreRefused) {
    submitOk(doubles({2, 2}, {1, 2, 3, 4}), "mse", 0);
    // The peak adds 2 to the offset of 1, so the model is 3 and the total is 4 + 1 + 0 + 1 = 6.
    const double before = totalOf({1, 1, 2});
    for (const std::vector<int>& dims : {std::vector<int>{0, 1}, std::vector<int>{0, 0},
                                         std::vector<int>{5, 0}, std::vector<int>{2, 0}}) {
        const CallResult r = call(3, {doubles(dims)});
        EXPECT_TRUE(r.failed);
        EXPECT_FALSE(r.error.empty());
        for (mxArray* out : r.outputs)
            EXPECT_EQ(out, nullptr);
    }
    // Each has three elements in one column, a length that fits D = 0, so it is the kind of array
    // that is refused: single, complex, sparse and text.
    for (const mxArray* params :
         {array(mxSINGLE_CLASS, {3, 1}, {1, 1, 2}),
          array(mxDOUBLE_CLASS, {3, 1}, {1, 1, 2}, mxCOMPLEX),
          array(mxDOUBLE_CLASS, {3, 1}, {1, 1, 2}, mxREAL, 1), text("abc")}) {
        const CallResult r = call(1, {params});
        EXPECT_TRUE(r.failed);
        EXPECT_FALSE(r.error.empty());
    }
    EXPECT_EQ(totalOf({1, 1, 2}), before);
}

TEST_F(Spotcost, PeaksAreUnpackedAroundTheGridCentre) {
    // 5-by-4 data, D = 2: (0, 0) lies at (2, 2) and (-2, 1.5) at (0, 3.5).
    submitOk(doubles({5, 4}), "mse", 2);
    const double width = 0.75;
    const CallResult atCentre = evaluate({10, width, 3, 0, 0});
    ASSERT_FALSE(atCentre.failed) << atCentre.error;
    const std::vector<double> model = valuesOf(atCentre.outputs[1]);
    // Elements are indexed as row + 5 * column. At the centre the exponent is 0 and exp gives
    // exactly 1, so 10 + 3 can be compared exactly.
    EXPECT_EQ(model[2 + 5 * 2], 13.0); // full amplitude at the centre
    EXPECT_EQ(model[3 + 5 * 2], 10.0 + 3.0 * std::exp(-(1.0 / width)));
    const CallResult shifted = evaluate({0, width, 1, -2, 1.5});
    const std::vector<double> shiftedModel = valuesOf(shifted.outputs[1]);
    // The centre at (0, 3.5) falls between columns 3 and 4, so the squared distance is 0.5^2 =
    // 0.25 here, 1.5^2 = 2.25 one column back and 1 + 0.25 one row down. Swapped row and column
    // offsets would give other values.
    EXPECT_EQ(shiftedModel[0 + 5 * 3], std::exp(-(0.25 / width)));         // row 0, column 3
    EXPECT_EQ(shiftedModel[0 + 5 * 2], std::exp(-(2.25 / width)));         // row 0, column 2
    EXPECT_EQ(shiftedModel[1 + 5 * 3], std::exp(-((1.0 + 0.25) / width))); // row 1, column 3
}

TEST_F(Spotcost, OutputsAreCreatedOnRequestOnly) {
    submitOk(doubles({3, 2}, {1, 2, 3, 4, 5, 6}), "mse", 0);
    // Zero outputs is a valid evaluation as well; the inner loop then has nothing to check.
    for (int numOutputs = 0; numOutputs <= 5; ++numOutputs) {
        const CallResult r = evaluate({1, 1, 2}, numOutputs);
        ASSERT_FALSE(r.failed) << r.error;
        for (int i = 0; i < numOutputs; ++i)
            EXPECT_NE(r.outputs[size_t(i)], nullptr) << numOutputs << " " << i;
    }
    const CallResult r = evaluate({1, 1, 2}, 5);
    // The gradient has one entry for each of the three parameters, and the curvature one row and
    // one column for each.
    EXPECT_EQ(dimsOf(r.outputs[3]), (std::vector<int>{3, 1}));
    EXPECT_EQ(dimsOf(r.outputs[4]), (std::vector<int>{3, 3}));
}

TEST_F(Spotcost, MoreThanFiveOutputsAreRefusedBeforeAnyWork) {
    submitOk(doubles({4, 3}, {1, 0, 3, 2, 5, 0, 7, 8, 0, 1, 2, 3}), "idiv", 2);
    const std::vector<double> params = {0.5, 2.0, 3.0, 0.3, -0.7};
    const double before = totalOf(params);
    for (int numOutputs : {6, 9}) {
        // Twelve values do not fit D = 2, since 10 % 3 = 1, yet the error is about outputs. The
        // number of outputs is therefore checked before the parameter count.
        const CallResult r = evaluate({0.5, 2.0, 3.0, 0.3, -0.7, 1, 2, 3, 4, 5, 6, 7}, numOutputs);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, "Too many outputs: spotcost(P) returns at most 5 (ERR, MODEL, "
                           "ELEMENTS, GRAD, CURV).");
        for (mxArray* output : r.outputs)
            EXPECT_EQ(output, nullptr);
    }
    EXPECT_TRUE(sameBits(totalOf(params), before));
}

// Outputs 1 to 3 are the same doubles whatever else is asked for; the curvature is
// exactly symmetric; uint16 data go through like any other.
TEST_F(Spotcost, DerivativeOutputsLeaveTheOthersAsTheyAre) {
    // The pattern gives whole numbers from 90 to 112, which uint16 holds exactly, so conversion
    // does not change the data.
    std::vector<double> image(15 * 12);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = double(90 + (i * 37) % 23);
    // Offset 95, width 3.4 and three peaks of three values each. One amplitude is negative, but
    // -10 against an offset of 95 keeps the model positive, so the logarithms in idiv and fidiv
    // stay finite.
    const std::vector<double> params = {95, 3.4, 120, -2.2, 1.3, 60, 3.5, -2.5, -10, 0.4, 0.6};
    for (const char* method : {"mse", "idiv", "fidiv"}) {
        submitOk(array(mxUINT16_CLASS, {15, 12}, image), method, 2);
        // The three-output call is the reference; asking for derivatives must not lead the first
        // outputs through arithmetic that rounds differently.
        const CallResult three = evaluate(params, 3);
        for (int numOutputs : {4, 5}) {
            const CallResult r = evaluate(params, numOutputs);
            ASSERT_FALSE(r.failed) << r.error;
            EXPECT_TRUE(sameBits(scalarOf(r.outputs[0]), scalarOf(three.outputs[0]))) << method;
            for (size_t k : {size_t(1), size_t(2)}) {
                const std::vector<double> a = valuesOf(r.outputs[k]),
                                          b = valuesOf(three.outputs[k]);
                ASSERT_EQ(a.size(), b.size());
                for (size_t i = 0; i < a.size(); ++i)
                    ASSERT_TRUE(sameBits(a[i], b[i])) << method << " output " << k + 1;
            }
            EXPECT_EQ(valuesOf(r.outputs[3]).size(), params.size());
        }
        const CallResult r = evaluate(params, 5);
        const std::vector<double> grad = valuesOf(r.outputs[3]);
        const std::vector<double> curv = valuesOf(r.outputs[4]);
        EXPECT_EQ(grad, valuesOf(evaluate(params, 4).outputs[3])) << method;
        const size_t n = params.size();
        for (size_t row = 0; row < n; ++row) {
            // A NaN on the diagonal fails this too, as any comparison with NaN is false.
            EXPECT_GT(curv[row + row * n], 0.0) << method;
            for (size_t column = 0; column < n; ++column)
                ASSERT_TRUE(sameBits(curv[row + column * n], curv[column + row * n]));
        }
    }
}

TEST_F(Spotcost, CurvatureTooLargeForOneArrayIsRefusedBeforeAnyWork) {
    submitOk(doubles({3, 2}, {1, 2, 3, 4, 5, 6}), "mse", 0);
    const double before = totalOf({1, 1, 2});
    // 46341 parameters: 46341^2 values are past 2^31 - 1.
    std::vector<double> params(46341, 0.0);
    // A width of 1 keeps the exponent's division defined. D is 0, so a vector of any positive
    // length passes the count check and the size of the curvature is what gets tested.
    params[1] = 1.0;
    const CallResult r = evaluate(params, 5);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "The curvature (output 5) would need numel(P)^2 values: too many for one "
                       "array. Request at most 4 outputs.");
    EXPECT_TRUE(sameBits(totalOf({1, 1, 2}), before));
    // The same vector works with four outputs, so the limit belongs to the curvature and not to
    // the number of parameters.
    const CallResult gradOnly = evaluate(params, 4);
    ASSERT_FALSE(gradOnly.failed) << gradOnly.error;
    EXPECT_EQ(valuesOf(gradOnly.outputs[3]).size(), params.size());
}

// The same plug-in built for a machine that can give it 64 MiB (tests/small_machine_memory.cpp).
class SpotcostOnSmallMachine : public Spotcost {
  protected:
    // The path is the one difference, so the helpers inherited from Spotcost submit and evaluate
    // in the same way.
    SpotcostOnSmallMachine() : Spotcost(SMALL_MACHINE_PLUGIN) {}
};

// What the outputs requested take, twice over since the host copies them: 8 bytes for ERR,
// for each value of MODEL and ELEMENTS, for each of GRAD's numel(P) and CURV's numel(P)^2.
TEST_F(SpotcostOnSmallMachine, OutputsTheMachineCannotHoldAreRefusedBeforeAnyWork) {
    // This is 67108864 bytes, which the messages report in decimal units as 67.1 MB.
    const size_t available = size_t(64) << 20;
    struct Case {
        std::vector<int> dims; // of uint8 data, D = 0
        int numOutputs;
        int numParams;
    };
    // 2048^2 values of CURV alone take the 64 MiB; ERR and GRAD tip them over.
    const std::vector<Case> cases = {
        {{1, 1}, 5, 2047},    {{1, 1}, 5, 2048},    {{1, 1}, 4, 3000},
        {{4194303, 1}, 2, 1}, {{2048, 2048}, 2, 1}, {{2048, 2048}, 1, 1},
        {{2097151, 1}, 3, 1}, {{2048, 1024}, 3, 1}, {{2048, 1024}, 2, 1},
    };
    for (const Case& c : cases) {
        // The outputs are doubles whatever the class of the data, so the sizes below count 8 bytes
        // per value even for uint8 input.
        submitOk(array(mxUINT8_CLASS, c.dims, {7}), "mse", 0);
        const double before = totalOf({5});
        std::vector<double> params(size_t(c.numParams), 0.0);
        params[0] = 7.0;
        const size_t numElements = size_t(c.dims[0]) * size_t(c.dims[1]);
        const size_t n = size_t(c.numParams);
        // Mirrors the sizes the plug-in must add up. For 1-by-1 data, five outputs and 2048
        // parameters it is 3 + 2048 + 4194304 = 4196355 values, or 67141680 bytes with the copy,
        // which is too much. With 2047 parameters it is 67076144 bytes, which fits.
        const size_t values = 1 + (c.numOutputs > 1) * numElements +
                              (c.numOutputs > 2) * numElements + (c.numOutputs > 3) * n +
                              (c.numOutputs > 4) * n * n;
        // An exact fit is allowed: 4194303 elements with two outputs make 4194304 values, and 16
        // bytes for each is exactly 64 MiB. 2048-by-2048 data has one element more and is refused.
        const bool fits = 2 * 8 * values <= available;
        const std::string what = std::to_string(c.dims[0]) + "x" + std::to_string(c.dims[1]) +
                                 ", " + std::to_string(c.numOutputs) + " outputs, " +
                                 std::to_string(c.numParams) + " parameters";
        const CallResult r = evaluate(params, c.numOutputs);
        EXPECT_EQ(r.failed, !fits) << what << ": " << r.error;
        if (fits)
            continue;
        // rfind with position 0 is a test for a prefix. The figures that follow depend on the case
        // and are checked in MessageSaysWhatIsNeededAndWhatThereIs.
        EXPECT_EQ(r.error.rfind("Out of memory: the " + std::to_string(c.numOutputs) +
                                    " outputs requested need ",
                                0),
                  0u)
            << what << ": " << r.error;
        for (mxArray* output : r.outputs)
            EXPECT_EQ(output, nullptr) << what;
        EXPECT_EQ(totalOf({5}), before) << what;
    }
}

TEST_F(SpotcostOnSmallMachine, MessageSaysWhatIsNeededAndWhatThereIs) {
    // Before any submission too, after the checks on P alone; the curvature's size first.
    struct Case {
        int numParams;
        const char* error;
    };
    // Before a submission there are no elements to count, so 3000 parameters need 16 * (1 + 3000 +
    // 9000000) = 144048016 bytes, shown as 144.0 MB. 8000 parameters need 1024128016 bytes, shown
    // as 1.02 GB, which also covers the change of unit.
    const std::vector<Case> cases = {
        {3000, "Out of memory: the 5 outputs requested need 144.0 MB, counting the copy the host "
               "makes, and the machine has 67.1 MB available. Request fewer outputs."},
        {8000, "Out of memory: the 5 outputs requested need 1.02 GB, counting the copy the host "
               "makes, and the machine has 67.1 MB available. Request fewer outputs."},
        {46341, "The curvature (output 5) would need numel(P)^2 values: too many for one array. "
                "Request at most 4 outputs."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(std::vector<double>(size_t(c.numParams), 1.0), 5).error, c.error);
    // 64.0 MB fit: on to the next check.
    EXPECT_EQ(evaluate(std::vector<double>(2000, 1.0), 5).error, noDataError);
    // 2048 * 4096 elements plus the total make 8388609 values, and at 16 bytes each that is
    // 134217744 bytes, shown as 134.2 MB.
    submitOk(array(mxUINT8_CLASS, {2048, 4096}), "idiv", 0);
    EXPECT_EQ(evaluate({1}, 2).error,
              "Out of memory: the 2 outputs requested need 134.2 MB, counting the copy the host "
              "makes, and the machine has 67.1 MB available. Request fewer outputs.");
    submitOk(array(mxUINT8_CLASS, {2, 2}), "idiv", 2);
    // This request would also be too large for the machine, but 2998 % 3 = 1 makes the length
    // wrong for D = 2, and that check on P comes first.
    EXPECT_EQ(evaluate(std::vector<double>(3000, 1.0), 5).error, countError);
}

TEST_F(Spotcost, PresenceOfDestinationsDoesNotChangeTheTotal) {
    // The zeros in the data send some elements through the branch of idiv without a logarithm, so
    // both branches feed the totals being compared.
    submitOk(doubles({4, 3}, {1, 0, 3, 2, 5, 0, 7, 8, 0, 1, 2, 3}), "idiv", 2);
    const std::vector<double> params = {0.5, 2.0, 3.0, 0.3, -0.7, 1.5, -1, 1};
    const double alone = totalOf(params);
    for (int numOutputs : {2, 3, 4, 5})
        EXPECT_TRUE(sameBits(scalarOf(evaluate(params, numOutputs).outputs[0]), alone));
}

TEST_F(Spotcost, FourDimensionalDataFillsOnlyTheFirstBlock) {
    std::vector<double> values(120);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = double(i % 7);
    submitOk(doubles({4, 3, 2, 5}, values), "mse", 2);
    // D is 2, so the peak centred at (2.5, 1) has no position along the third dimension, and both
    // planes of the first block get the same model.
    const std::vector<double> params = {1, 2, 5, 0.5, 0};
    const CallResult r = evaluate(params);
    ASSERT_FALSE(r.failed) << r.error;
    const std::vector<double> model = valuesOf(r.outputs[1]);
    const std::vector<double> residual = valuesOf(r.outputs[2]);
    double total = 0.0;
    for (size_t i = 0; i < 120; ++i) {
        // The first three sizes hold 4 * 3 * 2 = 24 elements. The other 96 of the 120 get no
        // model, must be +0.0 in both outputs and add nothing to the total.
        if (i < 24) {
            const double m = expectedModel({4, 3, 2}, params, 2, i);
            EXPECT_EQ(model[i], m) << i;
            EXPECT_EQ(residual[i], values[i] - m) << i;
            // Summed in index order so that it can equal the plug-in's total exactly; another
            // order could round differently.
            total += (values[i] - m) * (values[i] - m);
        } else {
            EXPECT_TRUE(sameBits(model[i], 0.0)) << i;
            EXPECT_TRUE(sameBits(residual[i], 0.0)) << i;
        }
    }
    EXPECT_EQ(scalarOf(r.outputs[0]), total);
}

TEST_F(Spotcost, MorePeaksThenFewerAcrossCalls) {
    submitOk(doubles({6, 5}), "mse", 2);
    // The counts go up and down on purpose: after 150 or 301 peaks, a call with fewer must not
    // pick up values that an earlier one left behind, and 0 peaks must give the bare offset.
    for (size_t numPeaks : {1u, 150u, 2u, 0u, 301u, 3u}) {
        std::vector<double> params = {0.25, 1.5};
        for (size_t k = 0; k < numPeaks; ++k) {
            // The three values repeat with periods 5, 3 and 4, so a combination recurs only after
            // 60 peaks, and a peak read from the wrong place is likely to change the model.
            params.push_back(1.0 + double(k % 5));
            params.push_back(double(k % 3) - 1.0);
            params.push_back(double(k % 4) * 0.5 - 1.0);
        }
        const CallResult r = evaluate(params);
        ASSERT_FALSE(r.failed) << r.error;
        const std::vector<double> model = valuesOf(r.outputs[1]);
        for (size_t i = 0; i < model.size(); ++i)
            EXPECT_EQ(model[i], expectedModel({6, 5}, params, 2, i)) << numPeaks << " peaks, " << i;
    }
}

TEST_F(Spotcost, PeakTableFollowsALargerFitDimension) {
    // 150 peaks of one value each, then 100 peaks of four values each: the table must
    // hold 400 values the second time, whatever it held before.
    submitOk(doubles({3, 3, 3}), "mse", 0);
    std::vector<double> flat = {0, 1};
    flat.insert(flat.end(), 150, 1.0);
    ASSERT_FALSE(evaluate(flat).failed);
    submitOk(doubles({3, 3, 3}), "mse", 3);
    std::vector<double> full = {0, 1};
    for (int k = 0; k < 100; ++k)
        full.insert(full.end(), {1.0, 0.0, 0.0, 0.0});
    const CallResult r = evaluate(full);
    ASSERT_FALSE(r.failed) << r.error;
    // Index 13 is 1 + 3 * 1 + 9 * 1, the middle of the 3-by-3-by-3 grid. All 100 peaks are centred
    // there and each adds exactly 1.
    EXPECT_EQ(valuesOf(r.outputs[1])[13], 100.0);
}

TEST_F(Spotcost, MeasuresOnASmallFixture) {
    // 3-by-2 data, D = 1 (rows), one peak at row 1 with width 1, offset 2.
    const std::vector<double> data = {0.0, 5.0, -0.0, 1.5, 0.0, 9.0};
    const std::vector<double> params = {2.0, 1.0, 4.0, 0.0};
    // Rows 0 and 2 lie at distance 1 from the peak, giving 2 + 4 / e = 3.4715; row 1 gives 2 + 4 =
    // 6. Columns do not matter with D = 1, so both hold the same three values.
    const double far = 2.0 + 4.0 * std::exp(-1.0);
    const std::vector<double> model = {far, 6.0, far, far, 6.0, far};
    // element gives the value expected in output 3, and contribution what that value adds to the
    // total. They differ for mse alone, whose output is the signed residual while the total sums
    // its squares.
    struct Case {
        const char* method;
        double (*element)(double v, double m);
        double (*contribution)(double e);
    };
    // For idiv with v = 5 and m = 6 the element is log(5 / 6) * 5 - (5 - 6) = 0.0884. A value of 0
    // needs its own branch, since log(0) * 0 is NaN; the comparison with 0.0 also catches the -0.0
    // in the data.
    const Case cases[] = {
        {"mse", [](double v, double m) { return v - m; }, [](double e) { return e * e; }},
        {"idiv", [](double v, double m) { return v == 0.0 ? m : std::log(v / m) * v - (v - m); },
         [](double e) { return e; }},
        {"fidiv", [](double v, double m) { return m - std::log(m) * v; },
         [](double e) { return e; }},
    };
    for (const Case& c : cases) {
        submitOk(doubles({3, 2}, data), c.method, 1);
        const CallResult r = evaluate(params);
        ASSERT_FALSE(r.failed) << r.error;
        const std::vector<double> modelOut = valuesOf(r.outputs[1]);
        const std::vector<double> elementOut = valuesOf(r.outputs[2]);
        double total = 0.0;
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(modelOut[i], model[i]) << c.method << " " << i;
            const double e = c.element(data[i], model[i]);
            EXPECT_EQ(elementOut[i], e) << c.method << " " << i;
            total += c.contribution(e);
        }
        EXPECT_EQ(scalarOf(r.outputs[0]), total) << c.method;
    }
}

TEST_F(Spotcost, NonFiniteValuesPassThrough) {
    struct Case {
        const char* method;
        double v;
        double m;
        double expected; // NaN means any NaN
    };
    // One element of data, the model set by the offset alone.
    const Case cases[] = {
        {"idiv", 0.0, -3.0, -3.0}, // no logarithm at v = 0, even for m <= 0
        {"idiv", -0.0, 0.0, 0.0},  //
        {"idiv", 2.0, 0.0, inf},   // v / 0
        {"idiv", 2.0, -1.0, nan},  // negative quotient
        {"idiv", nan, 1.0, nan},   // NaN takes the logarithm branch
        {"fidiv", 0.0, 3.0, 3.0},  //
        {"fidiv", 2.0, 0.0, inf},  // -log(0) * 2
        {"fidiv", 0.0, 0.0, nan},  // -inf * 0
        {"fidiv", 1.0, -1.0, nan}, //
        {"mse", inf, 1.0, inf},    //
        {"mse", 1.0, nan, nan},    //
    };
    for (const Case& c : cases) {
        submitOk(doubles({1, 1}, {c.v}), c.method, 0);
        // The second value is a width that no peak uses. For idiv with v = 2 and m = 0, the
        // quotient is infinite, so its logarithm and the total are too; the call must still
        // succeed, as totalOf reports a failed one.
        const double total = totalOf({c.m, 1.0});
        // NaN is not equal to itself, so EXPECT_EQ could not confirm an expected NaN.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(total)) << c.method << " " << c.v << " " << c.m;
        else
            EXPECT_EQ(total, c.expected) << c.method << " " << c.v << " " << c.m;
    }
    // One NaN makes the total NaN while the other elements are still written.
    submitOk(doubles({3, 1}, {1, nan, 2}), "mse", 0);
    const CallResult r = evaluate({1, 1});
    EXPECT_TRUE(std::isnan(scalarOf(r.outputs[0])));
    // The element after the NaN is still 2 - 1 = 1, so the loop does not stop at a bad value.
    EXPECT_EQ(valuesOf(r.outputs[2])[2], 1.0);
}

#if HEAP_LIMIT_TEST
TEST_F(Spotcost, HeapExhaustionIsReportedAndChangesNothing) {
    submitOk(doubles({2, 1}, {1, 1}), "mse", 0);
    // The cap is set in a child process because it lowers the hard limit too, which an ordinary
    // process cannot raise again; the tests that follow must not inherit it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A 320 MB submission with the address space capped 64 MB above what is in use.
        const mxArray* big = doubles({40000000, 1});
        // The first field of statm is the total size of the process in pages. It is read after the
        // large matrix is built, so the matrix lies below the cap and the plug-in's own storage
        // for the data is what exceeds it.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const struct rlimit capped = {limit, limit};
        setrlimit(RLIMIT_AS, &capped);
        const CallResult refused = call(0, {big, text("idiv"), scalar(2)});
        // The exit status is the child's way to report, so all the conditions are folded into one
        // flag: refused with the right text, old total still 8, and D still 0.
        const bool ok = refused.failed &&
                        refused.error == "Out of memory: the data cannot be stored." &&
                        totalOf({3, 1}) == 8.0 && !evaluate({3, 1, 1}, 1).failed;
        // _exit leaves without running exit handlers or flushing the stdio buffers copied from the
        // parent, so the child does not repeat the test program's shutdown or its output.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashes or is killed by a signal has not exited normally and counts as a
    // failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

#if HEAP_LIMIT_TEST
// A curvature of 46339 parameters with every output needs 34.36 GB counting the host's
// copy. Where the machine has less available, the real plug-in refuses it before any work
// and names the figure the system gives. The child's address space is capped, so that a
// plug-in without the check fails on its allocation rather than take the machine's memory.
TEST_F(Spotcost, OutputsLargerThanTheMachineAreRefused) {
    // The 3 stands for the total and the single element of MODEL and ELEMENTS; then come the
    // gradient and the curvature. 2147349263 values at 16 bytes make 34357588208 bytes, the 34.36
    // GB in the message. 46339^2 is still below 2^31 - 1, so the limit on one array does not step
    // in first.
    const uint64_t needed = 16 * (3 + 46339 + uint64_t(46339) * 46339);
    const uint64_t available = memAvailableOfProc();
    // The test runs only where less than seven eighths of the need, about 30 GB, is available, so
    // that small changes before the plug-in takes its own reading cannot make the request fit. A
    // reading of 0 is treated as no figure at all.
    if (available == 0 || available >= needed / 8 * 7)
        GTEST_SKIP() << "this machine has " << available << " bytes available";
    submitOk(doubles({1, 1}, {1}), "mse", 0);
    std::vector<double> params(46339, 1e-3); // D = 0: any length passes
    params[0] = 1.0;
    params[1] = 1.0;
    // Built before the fork, so the child does not have to allocate the parameters under its cap.
    const mxArray* paramsArray = column(params);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const struct rlimit capped = {limit, limit};
        setrlimit(RLIMIT_AS, &capped);
        const CallResult r = call(5, {paramsArray});
        const std::string start = "Out of memory: the 5 outputs requested need 34.36 GB, "
                                  "counting the copy the host makes, and the machine has ";
        double shown = 0.0;
        // Room for two letters and the terminating NUL, matching the %2s below.
        char unit[3] = "";
        const bool worded =
            r.error.rfind(start, 0) == 0 &&
            std::sscanf(r.error.c_str() + start.size(), "%lf %2s available.", &shown, unit) == 2;
        // The messages use decimal units, so GB means 1e9 bytes here and MB 1e6.
        const double bytes = shown * (std::string(unit) == "GB" ? 1e9 : 1e6);
        // Read again in the child, next to the refusal. The figure in the message is rounded and
        // available memory keeps moving, so a difference of up to one eighth is accepted.
        const double now = double(memAvailableOfProc());
        // The last condition evaluates the stored value 1 against an offset of 1, giving a total
        // of 0, to show that the plug-in still works and kept its data after the refusal.
        const bool ok = r.failed && worded && std::fabs(bytes - now) <= now / 8 &&
                        r.outputs[0] == nullptr && scalarOf(evaluate({1}, 1).outputs[0]) == 0.0;
        // A failed expectation in the child would not reach the parent's results, so the reason is
        // written to stderr.
        if (!ok)
            std::fprintf(stderr, "refused with \"%s\"; MemAvailable %.0f\n", r.error.c_str(), now);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST_F(Spotcost, StateLastsAcrossCallsAndGoesWithUnloading) {
    submitOk(doubles({2, 2}, {1, 2, 3, 4}), "mse", 0);
    const double first = totalOf({0.5, 1, 1});
    // The model is 0.5 + 1 = 1.5 and the total 0.25 + 0.25 + 2.25 + 6.25 = 9 on each call;
    // anything an evaluation left behind in the state would make a later total drift.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(totalOf({0.5, 1, 1}), first);
    // Reloading must drop the submitted data. The same parameters are then refused for lack of
    // data, not for their length, since D is back to 0.
    reload();
    EXPECT_EQ(evaluate({0.5, 1, 1}).error, noDataError);
}

} // namespace
