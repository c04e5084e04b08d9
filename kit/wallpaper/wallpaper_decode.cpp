// Picture conversion with libvips: image file bytes in, a small packed RGB raster out.
//
// The pipeline: find a loader for the bytes, read only the header and refuse oversized images,
// then let libvips make the thumbnail (shrink-on-load where the format allows it, orientation
// applied, first page only, never enlarged), blend any alpha over black, and copy the pixels
// out as 8-bit sRGB. Every libvips error ends as an absent result here.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <vips/vips8>

#include "kit/wallpaper/wallpaper_image.h"

namespace velmora {
namespace {

// A header that declares more pixels than this is refused before any pixel is decoded: the
// loaders (and libnsgif, libheif) allocate in proportion to the full image, so a few kilobytes
// of compressed zeros could otherwise claim gigabytes. 100 million is well above a 48-megapixel
// phone photo; the rare 200-megapixel phone mode is refused.
constexpr std::int64_t kMaxSourcePixels = 100'000'000;

// Truncated files and decoder errors fail the load; plain warnings (stray bytes before a JPEG
// marker, which many cameras write) do not. Without this, libvips hands back the decoded part
// of a truncated file padded with grey.
constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_ERROR;
constexpr const char* kLoaderOptions = "[fail_on=error]";

// libvips is set up once per process, on whichever thread converts first.
bool vipsReady() {
    static const bool ready = [] {
        if (VIPS_INIT("velmora") != 0) {
            vips_error_clear();
            return false;
        }
        // The operation cache keeps recent results, with the input buffers they refer to, alive
        // for reuse. A long-running process that converts a picture now and then gains nothing
        // from it and would hold on to the memory, so it is off.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        // By default libvips starts one worker per CPU thread for every pipeline. A thumbnail
        // reads its file sequentially, one strip at a time, so past one worker resizing while
        // another loads there is nothing for more threads to do; on a large machine they would
        // only be a burst of threads and buffers inside a tray app. VIPS_CONCURRENCY still wins.
        if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
            vips_concurrency_set(2);
        }
        return true;
    }();
    return ready;
}

// The caller's bytes, borrowed (not copied) for the duration of one conversion.
struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
using BlobRef = std::unique_ptr<VipsBlob, BlobUnref>;

bool isHeif(const char* loader) {
    return vips_isprefix("VipsForeignLoadHeif", loader) != 0;
}

vips::VImage thumbnail(VipsBlob* blob, const char* loader, int side) {
    if (isHeif(loader)) {
        // libvips's thumbnail of a HEIF file takes the preview image stored in the file when it
        // is large enough, which may differ from the photo itself (another crop, no edits). Load
        // the primary image and scale that instead; libheif cannot shrink on load anyway.
        vips::VImage full = vips::VImage::heifload_buffer(blob, vips::VImage::option()
                                                                    ->set("page", 0)
                                                                    ->set("n", 1)
                                                                    ->set("thumbnail", false)
                                                                    ->set("fail_on", kFailOn));
        return full.thumbnail_image(
            side, vips::VImage::option()->set("height", side)->set("size", VIPS_SIZE_DOWN));
    }
    // thumbnail_buffer does not hand its own fail_on to the loader; the loader's option string
    // does.
    return vips::VImage::thumbnail_buffer(blob, side,
                                          vips::VImage::option()
                                              ->set("height", side)
                                              ->set("size", VIPS_SIZE_DOWN)
                                              ->set("fail_on", kFailOn)
                                              ->set("option_string", kLoaderOptions));
}

// Blends alpha over black and brings any band layout and sample format (grey, 16-bit, CMYK,
// float) to three 8-bit sRGB bands.
vips::VImage toRgb8(vips::VImage image) {
    if (image.has_alpha()) {
        image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{0.0}));
    }
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.bands() > 3) {
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    return image;
}

std::optional<WallpaperImage> convert(std::span<const std::uint8_t> bytes, bool fill, int side) {
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (loader == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    BlobRef blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));

    {
        // Header only: a lazily opened image decodes no pixels until they are asked for.
        const vips::VImage header = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const std::int64_t pixels = std::int64_t{header.width()} * header.height();
        if (pixels <= 0 || pixels > kMaxSourcePixels) {
            return std::nullopt;
        }
    }

    const vips::VImage rgb = toRgb8(thumbnail(blob.get(), loader, side));
    const std::int64_t width = rgb.width();
    const std::int64_t height = rgb.height();
    if (width < 1 || height < 1 || std::max(width, height) > side || rgb.bands() != 3) {
        return std::nullopt;
    }

    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> pixels(rgb.write_to_memory(&size), &g_free);
    if (size != static_cast<std::size_t>(width * height * 3)) {
        return std::nullopt;
    }
    WallpaperImage image;
    image.id = Uuid::random();
    image.width = width;
    image.height = height;
    image.rgb.resize(size);
    std::memcpy(image.rgb.data(), pixels.get(), size);
    image.fill = fill;
    return image;
}

}  // namespace

std::optional<WallpaperImage> WallpaperImage::decode(std::span<const std::uint8_t> bytes, bool fill,
                                                     std::int64_t maxSide) {
    if (bytes.empty() || maxSide < 1 || !vipsReady()) {
        return std::nullopt;
    }
    // libvips takes sizes as int and caps them at VIPS_MAX_COORD; a larger limit changes
    // nothing, since no picture is enlarged.
    const int side = static_cast<int>(std::min<std::int64_t>(maxSide, VIPS_MAX_COORD));
    try {
        return convert(bytes, fill, side);
    } catch (const vips::VError&) {
        // The message is also in libvips's global error buffer; clear it so it does not
        // accumulate across failed conversions.
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace velmora
