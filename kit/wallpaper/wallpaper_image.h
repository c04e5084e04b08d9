#pragma once
// A picture for the display: a small RGB raster (at most 160 pixels on its longer side when made
// by conversion) and whether the panel crops it to cover every dot (fill) or shows it whole with
// dark bars (fit). The raster is never cropped; fill and fit apply only when it is sampled.
// Thread: any; plain value.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/model/json_support.h"
#include "kit/model/result.h"
#include "kit/model/uuid.h"

namespace velmora {

struct RGB8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const RGB8&) const = default;
};

struct WallpaperImage {
    Uuid id;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Rows from the top, each left to right; pixel (x, y) starts at byte (x + y * width) * 3 and
    // holds red, green, blue. Already blended over black.
    std::vector<std::uint8_t> rgb;
    bool fill = false;

    bool operator==(const WallpaperImage&) const = default;

    // The largest grid sample() builds: 2048 x 2048 dots (16 MB of entries).
    static constexpr std::int64_t kMaxSampleDots = std::int64_t{1} << 22;

    // One optional colour per dot, row-major (index r * cols + c): empty for dots wholly outside
    // the picture, and everywhere for a record that cannot be sampled (bad size, short rgb).
    // An empty list when cols or rows is not positive, or when cols * rows exceeds
    // kMaxSampleDots. Never fails.
    std::vector<std::optional<RGB8>> sample(std::int64_t cols, std::int64_t rows) const;

    // Converts the complete contents of a picture file (PNG, JPEG, GIF, WebP, HEIF/HEIC/AVIF,
    // TIFF, or another format whose loader libvips marks safe for untrusted input) into a
    // record with a fresh random id and the given fill: the first page or frame only, turned
    // upright by its orientation tag, scaled down (never up, aspect kept) so its longer side is
    // at most maxSide, transparency blended over black. Absent for bytes that no picture loader
    // claims by their first bytes (a PDF, PostScript, an SVG, FITS, anything only ImageMagick
    // reads: no more of them is read, no other loader sees them), a header declaring more than
    // 100 million pixels, a file that is truncated or fails to decode midway, or maxSide < 1.
    // Never throws.
    // Thread: any; keeps no state of its own. The first conversion blocks every other libvips
    // loader for the whole process.
    static std::optional<WallpaperImage> decode(std::span<const std::uint8_t> bytes, bool fill,
                                                std::int64_t maxSide = 160);
    // The same from the image file at `path`, read as the decoder needs it: the file is never
    // held in memory whole, and JPEG and WebP are shrunk while they are decoded, so a large
    // photo costs a fraction of its size. Gives exactly the record decode() gives for the file's
    // bytes. Also absent when `path` cannot be opened, is not a regular file (a FIFO, a device,
    // a folder) or is larger than 1 GiB. The name is taken as it is ("[...]" in it is not read as
    // options).
    // Thread: any; keeps no state of its own.
    static std::optional<WallpaperImage> decodeFile(const std::string& path, bool fill,
                                                    std::int64_t maxSide = 160);

    // The JSON form: "id", "width", "height", "rgb" (standard Base64), "fill"; all required.
    json::Json toJson() const;
    static Result<WallpaperImage> fromJson(const json::Json& value);
};

}  // namespace velmora

template <>
struct std::hash<velmora::RGB8> {
    std::size_t operator()(const velmora::RGB8& c) const noexcept {
        return (static_cast<std::size_t>(c.r) << 16) | (static_cast<std::size_t>(c.g) << 8) | c.b;
    }
};
