#include "kit/wallpaper/wallpaper_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using Dots = std::vector<std::optional<RGB8>>;

// A width x height picture whose pixel (x, y) is colourAt(x, y).
WallpaperImage makeImage(std::int64_t width, std::int64_t height, bool fill,
                         const std::function<RGB8(std::int64_t, std::int64_t)>& colourAt) {
    WallpaperImage image;
    image.id = Uuid::random();
    image.width = width;
    image.height = height;
    image.fill = fill;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const RGB8 c = colourAt(x, y);
            image.rgb.insert(image.rgb.end(), {c.r, c.g, c.b});
        }
    }
    return image;
}

// A colour unique to each 4 x 4 block of a picture up to 160 x 64, so a dot that strays one
// pixel outside its block mixes two colours and no longer matches.
RGB8 blockColour(std::int64_t bx, std::int64_t by) {
    return RGB8{static_cast<std::uint8_t>(bx * 6), static_cast<std::uint8_t>(by * 16), 200};
}

std::optional<RGB8> dotAt(const Dots& dots, std::int64_t c, std::int64_t r) {
    return dots.at(static_cast<std::size_t>(r * 40 + c));
}

bool allEmpty(const Dots& dots) {
    for (const auto& d : dots) {
        if (d) {
            return false;
        }
    }
    return true;
}

TEST(WallpaperImageSample, PanelShapedPictureGivesEachDotItsOwnBlockInBothModes) {
    for (bool fill : {true, false}) {
        SCOPED_TRACE(fill ? "fill" : "fit");
        const auto image =
            makeImage(160, 64, fill, [](auto x, auto y) { return blockColour(x / 4, y / 4); });
        const Dots dots = image.sample(40, 16);
        ASSERT_EQ(dots.size(), 640u);
        for (std::int64_t r = 0; r < 16; ++r) {
            for (std::int64_t c = 0; c < 40; ++c) {
                ASSERT_EQ(dotAt(dots, c, r), blockColour(c, r)) << "dot " << c << "," << r;
            }
        }
    }
}

TEST(WallpaperImageSample, FillCropsTheLongerAxisEquallyOnBothSides) {
    // 160 x 90: s = 4 and offY = 13, so pixel rows 0-12 and 77-89 are cut off. They are white
    // here; any of them leaking into a dot spoils its block colour.
    const auto image = makeImage(160, 90, true, [](auto x, auto y) {
        if (y < 13 || y >= 77)
            return RGB8{255, 255, 255};
        return blockColour(x / 4, (y - 13) / 4);
    });
    const Dots dots = image.sample(40, 16);
    ASSERT_EQ(dots.size(), 640u);
    for (std::int64_t r = 0; r < 16; ++r) {
        for (std::int64_t c = 0; c < 40; ++c) {
            ASSERT_EQ(dotAt(dots, c, r), blockColour(c, r)) << "dot " << c << "," << r;
        }
    }
}

TEST(WallpaperImageSample, FitLeavesBarsAndClipsTheEdgeDotsToThePicture) {
    // 160 x 90: s = 5.625, offX = -32.5. Dot column 5 covers pixel columns 0 and 1 only, dot
    // column 34 pixel columns 158 and 159 only; columns 0-4 and 35-39 are bars.
    const auto image = makeImage(160, 90, false, [](auto x, auto) {
        if (x == 0)
            return RGB8{255, 0, 0};
        if (x == 1)
            return RGB8{0, 0, 0};
        if (x >= 158)
            return RGB8{0, 0, 90};
        return RGB8{0, 255, 0};
    });
    const Dots dots = image.sample(40, 16);
    ASSERT_EQ(dots.size(), 640u);
    for (std::int64_t r = 0; r < 16; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        for (std::int64_t c : {0, 4, 35, 39}) {
            EXPECT_EQ(dotAt(dots, c, r), std::nullopt) << c;
        }
        // The average of 255 and 0 is rounded down.
        EXPECT_EQ(dotAt(dots, 5, r), (RGB8{127, 0, 0}));
        EXPECT_EQ(dotAt(dots, 34, r), (RGB8{0, 0, 90}));
        EXPECT_EQ(dotAt(dots, 20, r), (RGB8{0, 255, 0}));
    }
}

TEST(WallpaperImageSample, PixelOnTheBorderOfTwoDotsCountsForBoth) {
    // 100 x 60 fill: s = 2.5, offY = 10. Dot column 0 takes pixel columns 0-2 and dot column 1
    // pixel columns 2-4. The cropped pixel rows 0-9 and 50-59 carry green, which must not show.
    const auto image = makeImage(100, 60, true, [](auto x, auto y) {
        return RGB8{static_cast<std::uint8_t>(x == 2 ? 255 : 0),
                    static_cast<std::uint8_t>(y < 10 || y >= 50 ? 255 : 0), 0};
    });
    const Dots dots = image.sample(40, 16);
    for (std::int64_t r = 0; r < 16; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(dotAt(dots, 0, r), (RGB8{85, 0, 0}));
        EXPECT_EQ(dotAt(dots, 1, r), (RGB8{85, 0, 0}));
        EXPECT_EQ(dotAt(dots, 2, r), (RGB8{0, 0, 0}));
    }
}

TEST(WallpaperImageSample, PictureSmallerThanThePanelGivesEachPixelToATwoByTwoGroup) {
    // 20 x 8: s = 0.5, so a dot is half a pixel wide and still takes exactly one whole pixel.
    auto colour = [](std::int64_t x, std::int64_t y) {
        return RGB8{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 30), 7};
    };
    const Dots dots = makeImage(20, 8, false, colour).sample(40, 16);
    ASSERT_EQ(dots.size(), 640u);
    for (std::int64_t r = 0; r < 16; ++r) {
        for (std::int64_t c = 0; c < 40; ++c) {
            ASSERT_EQ(dotAt(dots, c, r), colour(c / 2, r / 2)) << "dot " << c << "," << r;
        }
    }
}

TEST(WallpaperImageSample, BytesBeyondThePixelsAreIgnored) {
    auto image = makeImage(2, 1, true, [](auto x, auto) {
        return RGB8{static_cast<std::uint8_t>(x * 100), 1, 2};
    });
    const Dots exact = image.sample(4, 2);
    image.rgb.insert(image.rgb.end(), {255, 255, 255, 255});
    EXPECT_EQ(image.sample(4, 2), exact);
    EXPECT_EQ(exact.at(0), (RGB8{0, 1, 2}));
    EXPECT_EQ(exact.at(3), (RGB8{100, 1, 2}));
}

struct BrokenRecordCase {
    std::string_view name;
    std::int64_t width;
    std::int64_t height;
    std::size_t rgbBytes;
};
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr BrokenRecordCase kBrokenRecords[] = {
    {"rgb one byte short", 160, 64, 160 * 64 * 3 - 1},
    {"rgb empty", 2, 2, 0},
    {"zero width", 0, 64, 0},
    {"zero height", 160, 0, 30},
    {"negative width", -160, 64, 160 * 64 * 3},
    // A naive width * height * 3 is positive (18) here and would pass.
    {"both negative", -2, -3, 18},
    {"smallest int64 sides", kInt64Min, kInt64Min, 12},
    // width * height * 3 wraps to 0 in 64 bits, so a multiplying check would accept empty rgb.
    {"product wraps to zero", std::int64_t{1} << 62, 4, 0},
    {"product overflows int64", std::int64_t{1} << 62, 2, 12},
    {"largest int64 sides", kInt64Max, kInt64Max, 12},
    {"enormous width, one row", kInt64Max, 1, 12},
};

TEST(WallpaperImageSample, RecordThatCannotBeShownGivesOnlyEmptyDots) {
    for (const auto& c : kBrokenRecords) {
        SCOPED_TRACE(c.name);
        WallpaperImage image;
        image.width = c.width;
        image.height = c.height;
        image.rgb.assign(c.rgbBytes, 255);
        for (bool fill : {true, false}) {
            image.fill = fill;
            const Dots dots = image.sample(40, 16);
            EXPECT_EQ(dots.size(), 640u);
            EXPECT_TRUE(allEmpty(dots));
        }
    }
}

struct GridCase {
    std::string_view name;
    std::int64_t cols;
    std::int64_t rows;
    std::size_t expectedSize;
};
constexpr std::int64_t kMax = WallpaperImage::kMaxSampleDots;
constexpr GridCase kGrids[] = {
    {"no columns", 0, 16, 0},
    {"no rows", 40, 0, 0},
    {"negative columns", -40, 16, 0},
    {"both negative", -40, -16, 0},
    {"smallest int64 rows", 40, kInt64Min, 0},
    {"one dot", 1, 1, 1},
    // Past the limit, or cols * rows overflowing int64: nothing is allocated.
    {"one dot past the limit", kMax + 1, 1, 0},
    {"square past the limit", 4096, 4096, 0},
    {"product overflows int64", kInt64Max, 2, 0},
    {"largest int64 both", kInt64Max, kInt64Max, 0},
};

TEST(WallpaperImageSample, GridSizeDecidesTheLengthOfTheList) {
    const auto image = makeImage(3, 2, false, [](auto, auto) { return RGB8{9, 8, 7}; });
    for (const auto& c : kGrids) {
        SCOPED_TRACE(c.name);
        const Dots dots = image.sample(c.cols, c.rows);
        ASSERT_EQ(dots.size(), c.expectedSize);
        if (c.cols == 1 && c.rows == 1) {
            EXPECT_EQ(dots[0], (RGB8{9, 8, 7}));
        }
    }
}

TEST(WallpaperImageSample, GridAtTheLimitOverATinyPictureLightsOnlyTheMiddleDots) {
    // A 1 x 1 picture fit into kMax x 1 dots: s = 1 and offX = (1 - kMax) / 2, a half-pixel
    // offset, so the pixel straddles the two middle dots and every other dot is a bar. Guards
    // the limit itself and the precision of offsets in the millions.
    const auto image = makeImage(1, 1, false, [](auto, auto) { return RGB8{1, 2, 3}; });
    const Dots dots = image.sample(kMax, 1);
    ASSERT_EQ(dots.size(), static_cast<std::size_t>(kMax));
    std::size_t lit = 0;
    for (const auto& d : dots) {
        if (d) {
            ++lit;
        }
    }
    EXPECT_EQ(lit, 2u);
    EXPECT_EQ(dots[static_cast<std::size_t>(kMax / 2 - 1)], (RGB8{1, 2, 3}));
    EXPECT_EQ(dots[static_cast<std::size_t>(kMax / 2)], (RGB8{1, 2, 3}));
}

// ---- JSON form ----

WallpaperImage sampleRecord() {
    WallpaperImage image;
    image.id = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    image.width = 2;
    image.height = 1;
    image.rgb = {1, 2, 3, 4, 5, 6};
    image.fill = true;
    return image;
}

TEST(WallpaperImageJson, WritesExactlyTheFiveMembers) {
    const json::Json expected = json::Json::parse(R"({
        "id": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
        "width": 2, "height": 1, "rgb": "AQIDBAUG", "fill": true})");
    EXPECT_EQ(sampleRecord().toJson(), expected);
}

TEST(WallpaperImageJson, ReadsBackWhatItWrote) {
    // Includes records a conversion never makes: they must still survive a file or a message
    // unchanged, since the reader does not judge sizes.
    WallpaperImage padded = sampleRecord();
    padded.rgb = {0, 255, 7, 8};  // two "=" of padding in Base64
    WallpaperImage inconsistent = sampleRecord();
    inconsistent.width = -5;
    inconsistent.height = std::numeric_limits<std::int64_t>::max();
    inconsistent.rgb.clear();
    inconsistent.fill = false;
    const WallpaperImage converted =
        makeImage(160, 90, true, [](auto x, auto y) { return blockColour(x / 4, y / 4); });
    for (const WallpaperImage& image : {sampleRecord(), padded, inconsistent, converted}) {
        const auto read = WallpaperImage::fromJson(image.toJson());
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, image);
    }
}

TEST(WallpaperImageJson, IgnoresOrderAndUnknownMembers) {
    const auto read = WallpaperImage::fromJson(json::Json::parse(R"({
        "fill": true, "rgb": "AQIDBAUG", "extra": {"nested": [1]}, "height": 1.0,
        "width": 2, "id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"})"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, sampleRecord());
}

struct BadMemberCase {
    std::string_view name;
    std::string_view key;
    std::string_view replacement;  // JSON text; empty removes the member
    ErrorCode code;
};
constexpr BadMemberCase kBadMembers[] = {
    {"no id", "id", "", ErrorCode::KeyNotFound},
    {"no width", "width", "", ErrorCode::KeyNotFound},
    {"no height", "height", "", ErrorCode::KeyNotFound},
    {"no rgb", "rgb", "", ErrorCode::KeyNotFound},
    {"no fill", "fill", "", ErrorCode::KeyNotFound},
    {"null fill", "fill", "null", ErrorCode::ValueNotFound},
    {"id not a UUID", "id", R"("6F9619FF")", ErrorCode::InvalidValue},
    {"id a number", "id", "7", ErrorCode::TypeMismatch},
    {"width as text", "width", R"("160")", ErrorCode::TypeMismatch},
    {"width with a fraction", "width", "1.5", ErrorCode::InvalidValue},
    {"height beyond int64", "height", "9223372036854775808", ErrorCode::InvalidValue},
    {"rgb as an array", "rgb", "[1, 2, 3]", ErrorCode::TypeMismatch},
    {"rgb with a bad character", "rgb", R"("AQID*AUG")", ErrorCode::InvalidValue},
    {"rgb missing its padding", "rgb", R"("AQIDBA")", ErrorCode::InvalidValue},
    {"rgb with a line break", "rgb", R"("AQID\nBAUG")", ErrorCode::InvalidValue},
    {"fill as a number", "fill", "1", ErrorCode::TypeMismatch},
    {"fill as text", "fill", R"("true")", ErrorCode::TypeMismatch},
};

TEST(WallpaperImageJson, AnyBadMemberMakesTheRecordUnreadable) {
    for (const auto& c : kBadMembers) {
        SCOPED_TRACE(c.name);
        json::Json object = sampleRecord().toJson();
        if (c.replacement.empty()) {
            object.erase(std::string(c.key));
        } else {
            object[std::string(c.key)] = json::Json::parse(c.replacement);
        }
        const auto read = WallpaperImage::fromJson(object);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, c.code) << read.error().message;
    }
}

TEST(WallpaperImageJson, ReportsUndecodableBase64ByName) {
    json::Json object = sampleRecord().toJson();
    object["rgb"] = "AQ=D";
    const auto read = WallpaperImage::fromJson(object);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (Error{ErrorCode::InvalidValue, "Invalid Base64 for \"rgb\"."}));
}

TEST(WallpaperImageJson, RefusesAnythingButAnObject) {
    for (const char* text : {"[]", "null", R"("picture")", "42"}) {
        SCOPED_TRACE(text);
        const auto read = WallpaperImage::fromJson(json::Json::parse(text));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, ErrorCode::TypeMismatch);
    }
}

}  // namespace
}  // namespace velmora
