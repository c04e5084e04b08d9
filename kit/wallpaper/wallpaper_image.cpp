// JSON form of a picture, the same in wallpaper.json and in wire messages:
//
//   {"id": "6F1C…-…", "width": 160, "height": 90, "rgb": "<standard Base64>", "fill": true}
//
// All five members are required; members in any order, other keys ignored. A missing member, a
// member of the wrong type or Base64 that does not decode makes the whole record unreadable.
// Width and height are not checked against rgb here: records from outside may be inconsistent,
// and sample() copes with every combination.

#include "kit/wallpaper/wallpaper_image.h"

#include <algorithm>
#include <cmath>

#include "kit/model/base64.h"

namespace velmora {

namespace {

// True when rgb holds at least width * height * 3 bytes. width * height * 3 can overflow int64
// for a hostile record, so compare by dividing instead of multiplying.
bool holdsAllPixels(std::size_t rgbBytes, std::int64_t width, std::int64_t height) {
    const auto pixels = static_cast<std::uint64_t>(rgbBytes / 3);
    return static_cast<std::uint64_t>(width) <= pixels / static_cast<std::uint64_t>(height);
}

// The pixel range [start, end) along one axis for a dot covering [origin, origin + scale), or
// false when the dot lies wholly outside 0..extent. The range checks come first and are done in
// double, so the conversions below stay within int64 whatever the record holds.
bool pixelSpan(double origin, double scale, std::int64_t extent, std::int64_t& start,
               std::int64_t& end) {
    if (!(origin + scale > 0.0) || !(origin < static_cast<double>(extent))) {
        return false;
    }
    start = origin <= 0.0 ? 0 : static_cast<std::int64_t>(std::floor(origin));
    // A block is at least one pixel wide wherever the dot meets the picture, even if
    // origin + scale rounds down to origin.
    const double rawEnd = std::ceil(origin + scale);
    end = rawEnd >= static_cast<double>(extent) ? extent : static_cast<std::int64_t>(rawEnd);
    end = std::min(std::max(end, start + 1), extent);
    return start < end;
}

}  // namespace

std::vector<std::optional<RGB8>> WallpaperImage::sample(std::int64_t cols,
                                                        std::int64_t rows) const {
    using Dots = std::vector<std::optional<RGB8>>;
    if (cols <= 0 || rows <= 0) {
        return {};
    }
    // A caller asking for an absurd grid gets nothing rather than an allocation failure.
    if (cols > kMaxSampleDots / rows) {
        return {};
    }
    const auto dotCount = static_cast<std::size_t>(cols * rows);
    Dots dots(dotCount);
    if (width <= 0 || height <= 0 || !holdsAllPixels(rgb.size(), width, height)) {
        return dots;
    }

    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double sx = w / static_cast<double>(cols);
    const double sy = h / static_cast<double>(rows);
    // Fill covers every dot and crops the longer axis; fit shows everything and leaves bars.
    const double s = fill ? std::min(sx, sy) : std::max(sx, sy);
    const double offX = (w - static_cast<double>(cols) * s) * 0.5;
    const double offY = (h - static_cast<double>(rows) * s) * 0.5;

    const auto stride = static_cast<std::size_t>(width) * 3;
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t yStart = 0;
        std::int64_t yEnd = 0;
        if (!pixelSpan(static_cast<double>(r) * s + offY, s, height, yStart, yEnd))
            continue;
        for (std::int64_t c = 0; c < cols; ++c) {
            std::int64_t xStart = 0;
            std::int64_t xEnd = 0;
            if (!pixelSpan(static_cast<double>(c) * s + offX, s, width, xStart, xEnd))
                continue;
            // The block lies inside the checked width * height pixels, so the sums stay far
            // below 2^64 (255 per byte) and every index is in range.
            std::uint64_t red = 0;
            std::uint64_t green = 0;
            std::uint64_t blue = 0;
            for (std::int64_t y = yStart; y < yEnd; ++y) {
                const std::uint8_t* p = rgb.data() + static_cast<std::size_t>(y) * stride +
                                        static_cast<std::size_t>(xStart) * 3;
                for (std::int64_t x = xStart; x < xEnd; ++x, p += 3) {
                    red += p[0];
                    green += p[1];
                    blue += p[2];
                }
            }
            const auto count = static_cast<std::uint64_t>(xEnd - xStart) *
                               static_cast<std::uint64_t>(yEnd - yStart);
            dots[static_cast<std::size_t>(r * cols + c)] = RGB8{
                static_cast<std::uint8_t>(red / count), static_cast<std::uint8_t>(green / count),
                static_cast<std::uint8_t>(blue / count)};
        }
    }
    return dots;
}

json::Json WallpaperImage::toJson() const {
    return json::Json{{"id", json::writeUuid(id)},
                      {"width", width},
                      {"height", height},
                      {"rgb", base64::encode(rgb)},
                      {"fill", fill}};
}

Result<WallpaperImage> WallpaperImage::fromJson(const json::Json& value) {
    return json::catching<WallpaperImage>([&] {
        const json::Json& object = json::asObject(value, "WallpaperImage");
        WallpaperImage image;
        image.id = json::readUuid(json::require(object, "id"), "id");
        image.width = json::readInt64(json::require(object, "width"), "width");
        image.height = json::readInt64(json::require(object, "height"), "height");
        auto bytes = base64::decode(json::readString(json::require(object, "rgb"), "rgb"));
        if (!bytes) {
            json::raise(ErrorCode::InvalidValue, "Invalid Base64 for \"rgb\".");
        }
        image.rgb = std::move(*bytes);
        image.fill = json::readBool(json::require(object, "fill"), "fill");
        return image;
    });
}

}  // namespace velmora
