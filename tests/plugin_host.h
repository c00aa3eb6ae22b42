// Test fixture: loads a built plug-in through the stand-in host and calls it as a host does.
#ifndef TESTS_PLUGIN_HOST_H
#define TESTS_PLUGIN_HOST_H

#include "loader.h"
#include "standin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Gives a test everything around one plug-in call. PluginHost loads the binary before each test
// and its helpers build input arrays that the fixture records as its own. call() then runs the
// entry point and copies what the host observed into a CallResult, whose non-null outputs join the
// same ownership list. TearDown destroys that list, unloads the plug-in and checks that no array
// is left alive. Tests therefore never free arrays themselves, and the pointers they hold are good
// only until the test ends.
struct CallResult {
    bool failed = false;
    std::string error;
    std::string printed;
    std::string warned;            // the call's warnings, one line each: "identifier: message"
    std::vector<mxArray*> outputs; // one per requested output, null where none was assigned
};

inline std::vector<int> dimsOf(const mxArray* array) {
    const int* dims = standinDimsOf(array);
    return std::vector<int>(dims, dims + standinNumDimsOf(array));
}

// Reads the data as doubles, so the array must be of a real double class; other classes would be
// misread.
inline std::vector<double> valuesOf(const mxArray* array) {
    const size_t count = mxGetM(array) * mxGetN(array);
    const double* values = mxGetPr(array);
    return std::vector<double>(values, values + count);
}

// The array must hold at least one double; an empty one has no first element to read.
inline double scalarOf(const mxArray* array) {
    return *mxGetPr(array);
}

// Bit-for-bit equality of two doubles (tells -0 from +0, matches NaN with NaN of the same bits).
inline bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class PluginHost : public ::testing::Test {
  protected:
    // Only the pointer is kept, so the path string must outlive the fixture; a string literal
    // does.
    explicit PluginHost(const char* path) : path_(path) {}

    void SetUp() override {
        plugin_ = loadPlugin(path_);
        ASSERT_NE(plugin_.entry, nullptr) << loaderError();
    }

    // The arrays go first, so that the final count shows just those nobody handed over, such as
    // one the plug-in created and neither returned nor freed.
    void TearDown() override {
        for (mxArray* array : owned_)
            standinDestroyArray(array);
        owned_.clear();
        unloadPlugin(plugin_);
        EXPECT_EQ(standinLiveArrays(), 0);
    }

    // Unloads and loads the plug-in again, as `clear` in the host does.
    void reload() {
        // Arrays in owned_ are left alone, so inputs and outputs from before the reload remain
        // usable after it.
        unloadPlugin(plugin_);
        plugin_ = loadPlugin(path_);
        ASSERT_NE(plugin_.entry, nullptr) << loaderError();
    }

    // Register an array once only: TearDown destroys one array per entry, so a duplicate would be
    // destroyed twice.
    mxArray* own(mxArray* array) {
        owned_.push_back(array);
        return array;
    }

    mxArray* array(int classId, std::vector<int> dims, const std::vector<double>& values = {},
                   int complexity = mxREAL, int sparse = 0) {
        mxArray* a =
            own(standinNewArray(classId, complexity, sparse, int(dims.size()), dims.data()));
        const size_t count = mxGetM(a) * mxGetN(a);
        // Surplus values are ignored, and elements without a value stay as standinNewArray made
        // them; dims {0, 2} store nothing.
        for (size_t i = 0; i < count && i < values.size(); ++i)
            store(a, classId, i, values[i]);
        return a;
    }
    mxArray* doubles(std::vector<int> dims, const std::vector<double>& values = {}) {
        return array(mxDOUBLE_CLASS, std::move(dims), values);
    }
    mxArray* column(const std::vector<double>& values) {
        return doubles({int(values.size()), 1}, values);
    }
    mxArray* scalar(double value) { return doubles({1, 1}, {value}); }
    // Char array of the given rows, all of one length; stored column-major as hosts do.
    mxArray* text(const std::vector<std::string>& rows) {
        const int numRows = int(rows.size());
        const int numColumns = rows.empty() ? 0 : int(rows[0].size());
        mxArray* a = own(standinNewArray(mxCHAR_CLASS, mxREAL, 0, 2,
                                         std::vector<int>{numRows, numColumns}.data()));
        uint16_t* chars = static_cast<uint16_t*>(mxGetData(a));
        // For rows "ab" and "cd" the order is a, c, b, d: 'b' (r = 0, c = 1) lands at 0 + 2 * 1 =
        // 2. Going through uint8_t keeps a byte such as 0xE9 at 0x00E9 where char is signed,
        // instead of 0xFFE9.
        for (int c = 0; c < numColumns; ++c)
            for (int r = 0; r < numRows; ++r)
                chars[r + numRows * c] = uint16_t(uint8_t(rows[size_t(r)][size_t(c)]));
        return a;
    }
    // The length comes from the string, so embedded NULs are kept; an empty line gives a 1 x 0
    // array.
    mxArray* text(const std::string& line) { return text(std::vector<std::string>{line}); }

    CallResult call(int numOutputs, std::vector<const mxArray*> inputs) {
        CallResult result;
        // One slot exists even for zero outputs, since a MEX function may assign its first output
        // regardless. The loop below collects requested outputs only.
        std::vector<mxArray*> slots(size_t(numOutputs > 1 ? numOutputs : 1), nullptr);
        // Cleared first so that the text gathered afterwards belongs to this call alone.
        standinClearPrinted();
        standinClearWarned();
        result.failed = standinCall(plugin_.entry, numOutputs, slots.data(), int(inputs.size()),
                                    inputs.data()) != 0;
        result.error = standinLastError();
        result.printed = standinPrinted();
        result.warned = standinWarned();
        for (int i = 0; i < numOutputs; ++i) {
            result.outputs.push_back(slots[size_t(i)]);
            if (slots[size_t(i)])
                own(slots[size_t(i)]);
        }
        // Call-scoped memory is gone once the call has ended, however it ended.
        EXPECT_EQ(standinLiveBlocks(), 0);
        return result;
    }

  private:
    // Values must fit the class once truncated, because converting an out-of-range double to an
    // integer is undefined: 255.9 is fine for uint8 (stored as 255), 256 is not.
    static void store(mxArray* a, int classId, size_t i, double v) {
        void* raw = mxGetData(a);
        switch (classId) {
        case mxDOUBLE_CLASS:
            static_cast<double*>(raw)[i] = v;
            break;
        case mxSINGLE_CLASS:
            static_cast<float*>(raw)[i] = float(v);
            break;
        case mxLOGICAL_CLASS:
        case mxUINT8_CLASS:
            static_cast<uint8_t*>(raw)[i] = uint8_t(v);
            break;
        case mxINT8_CLASS:
            static_cast<int8_t*>(raw)[i] = int8_t(v);
            break;
        case mxINT16_CLASS:
            static_cast<int16_t*>(raw)[i] = int16_t(v);
            break;
        case mxUINT16_CLASS:
            static_cast<uint16_t*>(raw)[i] = uint16_t(v);
            break;
        case mxINT32_CLASS:
            static_cast<int32_t*>(raw)[i] = int32_t(v);
            break;
        case mxUINT32_CLASS:
            static_cast<uint32_t*>(raw)[i] = uint32_t(v);
            break;
        case mxINT64_CLASS:
            static_cast<int64_t*>(raw)[i] = int64_t(v);
            break;
        case mxUINT64_CLASS:
            static_cast<uint64_t*>(raw)[i] = uint64_t(v);
            break;
        // Other classes, char among them, take no values here; text() fills char arrays itself.
        default:
            break;
        }
    }

    const char* path_;
    LoadedPlugin plugin_{nullptr, nullptr};
    std::vector<mxArray*> owned_;
};

#endif
