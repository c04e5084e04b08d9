// Picture conversion with libvips: image file bytes (or a file) in, a small packed RGB raster
// out.
//
// Only picture loaders are ever used: those for the formats cameras, phones, browsers and
// screenshot tools write (PNG, JPEG, GIF, WebP, HEIF/AVIF, TIFF) and any other libvips itself
// marks safe for untrusted input. A document renderer (PDF), ImageMagick and its coders, the
// scientific and slide readers and SVG are never asked about a file at all: the loader is picked
// here among the picture loaders alone by their first-bytes tests, and that very loader reads it.
//
// The pipeline: pick the loader, read only the header and refuse oversized images, load at a
// reduced size where the format allows it (JPEG, WebP), blend any alpha over black and bring the
// pixels to 8-bit sRGB, scale down (first page only, never enlarged), turn the result upright by
// its orientation tag, and copy the pixels out. Bytes and files go through the same pipeline as a
// libvips source: a file is read as the decoder asks for it, never held in memory whole. Every
// libvips error ends as an absent result here.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <vips/vips8>

#include "kit/wallpaper/picture_formats.h"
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

// The loaders (by nickname, without "_source" or "_buffer") that read pictures whatever libvips
// says of them.
constexpr std::string_view kPictureLoaders[] = {"pngload",  "jpegload", "gifload",
                                                "webpload", "heifload", "tiffload"};
// Never, even if a libvips build marks them trusted: librsvg follows references to other files
// and ImageMagick hands a file to whichever of its coders claims it.
constexpr std::string_view kNeverLoaders[] = {"svgload", "magickload"};

bool isPictureLoader(const VipsObjectClass* loader) {
    std::string_view nickname = loader->nickname != nullptr ? loader->nickname : "";
    for (const std::string_view variant : {"_source", "_buffer"}) {
        if (nickname.ends_with(variant)) {
            nickname.remove_suffix(variant.size());
        }
    }
    if (std::find(std::begin(kPictureLoaders), std::end(kPictureLoaders), nickname) !=
        std::end(kPictureLoaders)) {
        return true;
    }
    if (std::find(std::begin(kNeverLoaders), std::end(kNeverLoaders), nickname) !=
        std::end(kNeverLoaders)) {
        return false;
    }
    const auto* operation = reinterpret_cast<const VipsOperationClass*>(loader);
    return (operation->flags & VIPS_OPERATION_UNTRUSTED) == 0;
}

// Every other loader is blocked for the whole process, so that no libvips call, here or
// elsewhere, can reach one; convert() does not rely on it, as it never names one.
void blockOtherLoaders() {
    vips_block_untrusted_set(TRUE);
    vips_foreign_map(
        "VipsForeignLoad",
        [](void* item, void*, void*) -> void* {
            const auto* loader = static_cast<const VipsObjectClass*>(item);
            vips_operation_block_set(G_OBJECT_CLASS_NAME(item),
                                     isPictureLoader(loader) ? FALSE : TRUE);
            return nullptr;
        },
        nullptr, nullptr);
}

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
        blockOtherLoaders();
        // By default libvips starts one worker per CPU thread for every pipeline. A thumbnail
        // reads its file sequentially, one strip at a time, and the decoders that take the
        // time (libjpeg, zlib, libheif's own threads) run on the reading thread anyway, so a
        // second worker gains little; each one holds its own buffers at every step of the
        // pipeline, which for a large PNG is tens of megabytes. One worker; VIPS_CONCURRENCY
        // still wins.
        if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
            vips_concurrency_set(1);
        }
        // Decoders allocate their frame and plane buffers in blocks of megabytes (libheif: three
        // 11 MB planes and a 33 MB picture for a 12-megapixel photo). glibc serves a block that
        // large from mmap, but once the first one is freed it raises that threshold to the
        // block's size and serves the next ones from its arenas (one per thread that
        // allocates), which keep the memory after it is freed; a later conversion on other
        // threads adds its own on top. A fixed threshold keeps blocks of 1 MiB and more on
        // mmap, so they go back to the system when freed and a conversion peaks at what the
        // decoders hold at once. This is the process's setting: it costs a page fault per 4 kB
        // of a new large block, which a conversion pays anyway.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        return true;
    }();
    return ready;
}

// A file larger than this is refused before it is opened as a picture: more than any camera or
// phone writes for the 100 million pixels allowed (a 16-bit RGBA PNG of that size compresses to
// less), and it bounds the time spent reading.
constexpr std::int64_t kMaxFileBytes = std::int64_t{1} << 30;

// Above this many source pixels, a conversion that decodes at full size hands the memory it
// freed back to the system (malloc_trim) when it ends. Below it there is little to hand back and
// the trim would cost more than it saves.
constexpr std::int64_t kReleaseAfterPixels = 4'000'000;

// The picture loader whose first-bytes test claims the source, in libvips's order of
// preference; null when none does. No other loader's code runs: the test reads only the first
// bytes, and the source is rewound for the load.
const VipsObjectClass* pictureLoaderFor(const vips::VSource& source) {
    VipsSource* const raw = source.get_source();
    void* const found = vips_foreign_map(
        "VipsForeignLoad",
        [](void* item, void* a, void*) -> void* {
            const auto* loader = static_cast<const VipsObjectClass*>(item);
            const auto* load = reinterpret_cast<const VipsForeignLoadClass*>(item);
            auto* in = static_cast<VipsSource*>(a);
            if (!isPictureLoader(loader) || load->is_a_source == nullptr ||
                !std::string_view(loader->nickname).ends_with("_source")) {
                return nullptr;
            }
            (void)vips_source_rewind(in);
            return load->is_a_source(in) ? item : nullptr;
        },
        raw, nullptr);
    (void)vips_source_rewind(raw);
    return static_cast<const VipsObjectClass*>(found);
}

// Opens the source with exactly `loader`; lazily, so only the header is read until pixels are
// asked for. Sequential access lets the resize read the decoded picture strip by strip instead of
// keeping a whole copy for random access.
vips::VImage load(const vips::VSource& source, const VipsObjectClass* loader,
                  vips::VOption* options) {
    vips::VImage out;
    vips::VImage::call(loader->nickname, options->set("access", VIPS_ACCESS_SEQUENTIAL)
                                             ->set("fail_on", kFailOn)
                                             ->set("source", source)
                                             ->set("out", &out));
    return out;
}

bool isLoader(const VipsObjectClass* loader, const char* family) {
    return vips_isprefix(family, G_OBJECT_CLASS_NAME(loader)) != 0;
}

bool shrinksOnLoad(const VipsObjectClass* loader) {
    return isLoader(loader, "VipsForeignLoadJpeg") || isLoader(loader, "VipsForeignLoadWebp");
}

// Replaces the opened `image` by the same picture at a reduced size where the format can decode
// one directly; otherwise its pixels are decoded at full size. scaledDown() does the rest.
//
// A JPEG is decoded at 1/2, 1/4 or 1/8 of its size, keeping at least twice the thumbnail's size
// for a smooth final step; a WebP is decoded at the thumbnail's size. Both are opened again with
// the same loader.
void reduceOnLoad(const vips::VSource& source, const VipsObjectClass* loader, vips::VImage& image,
                  int side) {
    const double shrink =
        std::max({1.0, static_cast<double>(image.width()) / side,
                  static_cast<double>(vips_image_get_page_height(image.get_image())) / side});
    vips::VOption* options = nullptr;
    if (isLoader(loader, "VipsForeignLoadJpeg")) {
        const int factor = shrink >= 16 ? 8 : shrink >= 8 ? 4 : shrink >= 4 ? 2 : 1;
        if (factor > 1) {
            options = vips::VImage::option()->set("shrink", factor);
        }
    } else if (isLoader(loader, "VipsForeignLoadWebp") && shrink > 1) {
        options = vips::VImage::option()->set("scale", 1.0 / shrink);
    }
    if (options != nullptr) {
        // The header's loader lets go of the source before the new one reads it.
        image = vips::VImage();
        image = load(source, loader, options);
    }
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

// Up to this factor a picture decoded at its full size (a GIF, a PNG or TIFF of up to about a
// thousand pixels) is scaled by areaScaled() below, on the converting thread, as it is decoded.
// Beyond it, and for a picture shrunk while decoding (JPEG, WebP), libvips's resize does it.
constexpr double kMaxDirectReduce = 6.0;

// The size a picture of width x height is scaled to so that its longer side is at most `side`:
// never enlarged, aspect kept, each axis rounded to the nearest pixel and never below one.
struct Scale {
    double horizontal = 1;  // source pixels per result pixel
    double vertical = 1;
    int width = 0;
    int height = 0;
};

Scale scaleFor(int width, int height, int side) {
    const double shrink =
        std::max({1.0, static_cast<double>(width) / side, static_cast<double>(height) / side});
    Scale scale;
    scale.horizontal = std::min(shrink, static_cast<double>(width));
    scale.vertical = std::min(shrink, static_cast<double>(height));
    scale.width = std::max(1, static_cast<int>(std::lround(width / scale.horizontal)));
    scale.height = std::max(1, static_cast<int>(std::lround(height / scale.vertical)));
    return scale;
}

// Scales the picture down (never up, aspect kept) so that its longer side is at most `side`,
// through libvips's resize with its default Lanczos kernel. Blending alpha over black first is the
// same as scaling premultiplied colours.
vips::VImage resized(const vips::VImage& image, int side) {
    const Scale scale = scaleFor(image.width(), image.height(), side);
    if (scale.horizontal == 1.0 && scale.vertical == 1.0) {
        return image;
    }
    return image.resize(1.0 / scale.horizontal,
                        vips::VImage::option()->set("vscale", 1.0 / scale.vertical));
}

// Along one axis of `in` source pixels scaled to `out` (in >= out >= 1), the source pixels each
// result pixel covers and how much of each: result pixel i covers [i, i + 1) * in / out, and a
// source pixel's weight is the part of it inside that span over the span's length, so each
// result pixel's weights add up to 1. first[i] .. first[i + 1] index the taps of result pixel i,
// in increasing source order; a source pixel shared by two neighbours is the last of the one and
// the first of the other.
struct Taps {
    std::vector<int> first;
    std::vector<int> source;
    std::vector<float> weight;
};

Taps areaTaps(int in, int out) {
    Taps taps;
    taps.first.reserve(static_cast<std::size_t>(out) + 1);
    const double span = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
        taps.first.push_back(static_cast<int>(taps.source.size()));
        const double start = i * span;
        const double end = i + 1 == out ? in : (i + 1) * span;
        const int last = std::min(in, static_cast<int>(std::ceil(end)));
        for (int x = static_cast<int>(std::floor(start)); x < last; ++x) {
            const double covered = std::min<double>(x + 1, end) - std::max<double>(x, start);
            if (covered > 1e-9) {
                taps.source.push_back(x);
                taps.weight.push_back(static_cast<float>(covered / span));
            }
        }
    }
    taps.first.push_back(static_cast<int>(taps.source.size()));
    return taps;
}

// At most this many bytes of the decoded picture are asked for at once: a strip of rows small
// enough to be reused from the allocator's heap rather than mapped afresh each time.
constexpr std::size_t kStripBytes = 256 * 1024;

// Scales an 8-bit three-band picture (already blended over black) to `scale` by averaging the
// area each result pixel covers: exact for whole factors, a weighted share at the edges between
// result pixels otherwise. The picture is decoded in strips of rows on this thread, as they are
// asked for, each row read once; only one row of sums is held. For the small pictures that come
// here this is several times faster than libvips's resize, which hands strips to a worker thread
// and convolves each band; a plain area average is also what a box-sampling display does with
// the result. Absent if the picture is not three 8-bit bands; throws vips::VError when the
// decoder fails.
std::optional<std::vector<std::uint8_t>> areaScaled(const vips::VImage& image, const Scale& scale) {
    const int width = image.width();
    const int height = image.height();
    if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR || width < 1 || height < 1) {
        return std::nullopt;
    }
    const Taps columns = areaTaps(width, scale.width);
    const Taps rows = areaTaps(height, scale.height);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    const int stripRows = static_cast<int>(
        std::clamp<std::size_t>(kStripBytes / rowBytes, 1, static_cast<std::size_t>(height)));

    vips::VRegion region = image.region();
    int stripTop = 0;
    int stripEnd = 0;  // rows [stripTop, stripEnd) are in the region
    std::vector<float> sums(rowBytes);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(scale.width) * scale.height * 3);
    std::uint8_t* q = out.data();
    for (int oy = 0; oy < scale.height; ++oy) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (int t = rows.first[oy]; t < rows.first[oy + 1]; ++t) {
            const int y = rows.source[t];
            if (y >= stripEnd) {
                stripTop = y;
                stripEnd = std::min(height, y + stripRows);
                region.prepare(0, stripTop, width, stripEnd - stripTop);
            }
            const VipsPel* p = region.addr(0, y);
            const float w = rows.weight[t];
            for (std::size_t i = 0; i < rowBytes; ++i) {
                sums[i] += w * static_cast<float>(p[i]);
            }
        }
        for (int ox = 0; ox < scale.width; ++ox) {
            float r = 0;
            float g = 0;
            float b = 0;
            for (int t = columns.first[ox]; t < columns.first[ox + 1]; ++t) {
                const float* s = sums.data() + static_cast<std::size_t>(columns.source[t]) * 3;
                const float w = columns.weight[t];
                r += w * s[0];
                g += w * s[1];
                b += w * s[2];
            }
            for (const float v : {r, g, b}) {
                *q++ = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

std::optional<int> orientationOf(const vips::VImage& image) {
    if (image.get_typeof(VIPS_META_ORIENTATION) == 0) {
        return std::nullopt;
    }
    const int orientation = image.get_int(VIPS_META_ORIENTATION);
    return orientation == 1 ? std::nullopt : std::optional<int>(orientation);
}

// Turns the picture upright by its orientation tag. The turn reads the picture in another order
// than it is decoded, so the small picture is copied to memory first.
vips::VImage upright(const vips::VImage& image) {
    if (!orientationOf(image)) {
        return image;
    }
    return image.copy_memory().autorot();
}

// The packed pixels of a small three-band 8-bit picture, computed by libvips.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Pixels> pixelsOf(const vips::VImage& image) {
    if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR) {
        return std::nullopt;
    }
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> data(image.write_to_memory(&size), &g_free);
    if (size != static_cast<std::size_t>(image.width()) * image.height() * 3) {
        return std::nullopt;
    }
    const auto* begin = static_cast<const std::uint8_t*>(data.get());
    return Pixels{image.width(), image.height(), std::vector<std::uint8_t>(begin, begin + size)};
}

// The picture at `side`, scaled by areaScaled() and then turned upright by `orientation` (of the
// decoded picture's header) if it has one.
std::optional<Pixels> areaScaledUpright(const vips::VImage& rgb, int side,
                                        std::optional<int> orientation) {
    const Scale scale = scaleFor(rgb.width(), rgb.height(), side);
    auto scaled = areaScaled(rgb, scale);
    if (!scaled) {
        return std::nullopt;
    }
    if (!orientation) {
        return Pixels{scale.width, scale.height, std::move(*scaled)};
    }
    vips::VImage small =
        vips::VImage::new_from_memory(scaled->data(), scaled->size(), scale.width, scale.height, 3,
                                      VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    small.set(VIPS_META_ORIENTATION, *orientation);
    return pixelsOf(small.autorot());
}

std::optional<WallpaperImage> convert(const vips::VSource& source, bool fill, int side,
                                      bool& releaseAfter) {
    const VipsObjectClass* const loader = pictureLoaderFor(source);
    if (loader == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }

    // Header only: a lazily opened image decodes no pixels until they are asked for. The first
    // page or frame alone, and for HEIF the primary image rather than a stored preview (which may
    // be another crop, without edits), are every loader's defaults; a GIF's is asked for by
    // name all the same, since its loader is the one that would otherwise decode frames in turn.
    vips::VOption* header = vips::VImage::option();
    if (isLoader(loader, "VipsForeignLoadNsgif")) {
        header->set("n", 1)->set("page", 0);
    }
    vips::VImage picture = load(source, loader, header);
    const std::int64_t sourcePixels = std::int64_t{picture.width()} * picture.height();
    if (sourcePixels <= 0 || sourcePixels > kMaxSourcePixels) {
        return std::nullopt;
    }
    // A large picture that is decoded at full size (not a JPEG or WebP, which shrink while
    // decoding) leaves tens of megabytes of freed strip buffers in the allocator's arenas.
    releaseAfter = sourcePixels > kReleaseAfterPixels && !shrinksOnLoad(loader);

    reduceOnLoad(source, loader, picture, side);
    const vips::VImage rgb = toRgb8(picture);
    const bool direct =
        !shrinksOnLoad(loader) && std::max(rgb.width(), rgb.height()) <= kMaxDirectReduce * side;
    std::optional<Pixels> pixels = direct ? areaScaledUpright(rgb, side, orientationOf(rgb))
                                          : pixelsOf(upright(resized(rgb, side)));
    if (!pixels || pixels->width < 1 || pixels->height < 1 ||
        std::max(pixels->width, pixels->height) > side) {
        return std::nullopt;
    }
    WallpaperImage image;
    image.id = Uuid::random();
    image.width = pixels->width;
    image.height = pixels->height;
    image.rgb = std::move(pixels->rgb);
    image.fill = fill;
    return image;
}

// libvips takes sizes as int and caps them at VIPS_MAX_COORD; a larger limit changes nothing,
// since no picture is enlarged.
int sideFor(std::int64_t maxSide) {
    return static_cast<int>(std::min<std::int64_t>(maxSide, VIPS_MAX_COORD));
}

template <class MakeSource>
std::optional<WallpaperImage> convertGuarded(MakeSource makeSource, bool fill, int side) {
    std::optional<WallpaperImage> image;
    bool releaseAfter = false;
    try {
        image = convert(makeSource(), fill, side, releaseAfter);
    } catch (const vips::VError&) {
        // The message is also in libvips's global error buffer; clear it so it does not
        // accumulate across failed conversions.
        vips_error_clear();
    }
    // The strip buffers are freed into the arenas of the threads that used them, where the
    // allocator keeps them; the next conversion, maybe on other threads, would add its own.
    if (releaseAfter) {
        ::malloc_trim(0);
    }
    return image;
}

// Closes the descriptor when the conversion is over, however it ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::optional<WallpaperImage> WallpaperImage::decode(std::span<const std::uint8_t> bytes, bool fill,
                                                     std::int64_t maxSide) {
    if (bytes.empty() || maxSide < 1 || !vipsReady()) {
        return std::nullopt;
    }
    // The caller's bytes, borrowed (not copied) for the duration of the conversion.
    return convertGuarded(
        [&] { return vips::VSource::new_from_memory(bytes.data(), bytes.size()); }, fill,
        sideFor(maxSide));
}

std::optional<WallpaperImage> WallpaperImage::decodeFile(const std::string& path, bool fill,
                                                         std::int64_t maxSide) {
    if (path.empty() || maxSide < 1 || !vipsReady()) {
        return std::nullopt;
    }
    // Opened here rather than by name in libvips, which would read "[...]" at the end of the
    // name as loader options. Not blocking, so that a FIFO without a writer does not hang the
    // open; only a regular file of sane size goes further.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= 0 || info.st_size > kMaxFileBytes) {
        return std::nullopt;
    }
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return convertGuarded([&] { return vips::VSource::new_from_descriptor(file.fd); }, fill,
                          sideFor(maxSide));
}

std::vector<std::string> readablePictureSuffixes() {
    std::vector<std::string> suffixes;
    if (!vipsReady()) {
        return suffixes;
    }
    // Every picture loader class names the endings of the files it reads; the format is still
    // told by the first bytes, so this only guides the chooser.
    vips_foreign_map(
        "VipsForeignLoad",
        [](void* item, void* out, void*) -> void* {
            if (!isPictureLoader(static_cast<const VipsObjectClass*>(item))) {
                return nullptr;
            }
            const auto* loader = static_cast<const VipsForeignClass*>(item);
            for (const char* const* s = loader->suffs; s != nullptr && *s != nullptr; ++s) {
                std::string suffix(*s);
                std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                static_cast<std::vector<std::string>*>(out)->push_back(std::move(suffix));
            }
            return nullptr;
        },
        &suffixes, nullptr);
    std::sort(suffixes.begin(), suffixes.end());
    suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
    return suffixes;
}

}  // namespace velmora
