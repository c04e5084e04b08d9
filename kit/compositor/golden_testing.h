#pragma once
// Goldens of the compositor's tests: frames compared with PNGs stored under
// kit/compositor/golden (VELMORA_SOURCE_DIR), written again with VELMORA_UPDATE_GOLDENS=1.
// A frame that differs is written to the temporary folder for a look.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "kit/compositor/compositor.h"

namespace velmora::compositor::golden {

inline std::filesystem::path goldenDir() {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "kit" / "compositor" / "golden";
}

// "3 dots differ; first at column 4, row 2: expected 255,0,0 got 0,0,0".
inline std::string describeDifference(const Frame& expected, const Frame& actual) {
    int differing = 0;
    std::string first;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const RGB8 e = expected.at(column, row);
            const RGB8 a = actual.at(column, row);
            if (e == a)
                continue;
            if (differing++ == 0) {
                first = "first at column " + std::to_string(column) + ", row " +
                        std::to_string(row) + ": expected " + std::to_string(e.r) + "," +
                        std::to_string(e.g) + "," + std::to_string(e.b) + " got " +
                        std::to_string(a.r) + "," + std::to_string(a.g) + "," + std::to_string(a.b);
            }
        }
    }
    return std::to_string(differing) + " dots differ; " + first;
}

// `frame` against the golden at `path` (or written there when updating); a difference fails
// with `label`, and the frame is left in the temporary folder as `actualName`.
inline void checkGolden(const Frame& frame, const std::filesystem::path& path,
                        const std::string& label, const std::string& actualName) {
    const char* update = std::getenv("VELMORA_UPDATE_GOLDENS");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        const std::string png = encodePng(frame);
        ASSERT_FALSE(png.empty());
        std::ofstream(path, std::ios::binary) << png;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden " << path << " (VELMORA_UPDATE_GOLDENS=1 writes it)";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto expected = decodePng(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(expected) << path << " is not a 40 x 16 RGB PNG";
    if (*expected != frame) {
        const auto actualPath = std::filesystem::temp_directory_path() / actualName;
        std::ofstream(actualPath, std::ios::binary) << encodePng(frame);
        FAIL() << label << ": " << describeDifference(*expected, frame) << "; this frame is in "
               << actualPath;
    }
}

}  // namespace velmora::compositor::golden
