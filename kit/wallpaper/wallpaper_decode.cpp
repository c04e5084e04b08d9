// Picture conversion with libvips: image file bytes (or a file) in, a small packed RGB raster
// out.
//
// The pipeline: find a loader for the source, read only the header and refuse oversized images,
// then let libvips make the thumbnail (shrink-on-load where the format allows it, orientation
// applied, first page only, never enlarged), blend any alpha over black, and copy the pixels
// out as 8-bit sRGB. Bytes and files go through the same pipeline as a libvips source: a file
// is read as the decoder asks for it, never held in memory whole. Every libvips error ends as an
// absent result here.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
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

bool isHeif(const char* loader) {
    return vips_isprefix("VipsForeignLoadHeif", loader) != 0;
}

bool shrinksOnLoad(const char* loader) {
    return vips_isprefix("VipsForeignLoadJpeg", loader) != 0 ||
           vips_isprefix("VipsForeignLoadWebp", loader) != 0;
}

vips::VImage thumbnail(const vips::VSource& source, const char* loader, int side) {
    if (isHeif(loader)) {
        // libvips's thumbnail of a HEIF file takes the preview image stored in the file when it
        // is large enough, which may differ from the photo itself (another crop, no edits). Load
        // the primary image and scale that instead; libheif cannot shrink on load anyway.
        // Sequential access lets the resize read the decoded picture strip by strip instead of
        // keeping a second whole copy for random access.
        vips::VImage full =
            vips::VImage::heifload_source(source, vips::VImage::option()
                                                      ->set("page", 0)
                                                      ->set("n", 1)
                                                      ->set("thumbnail", false)
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", kFailOn));
        return full.thumbnail_image(
            side, vips::VImage::option()->set("height", side)->set("size", VIPS_SIZE_DOWN));
    }
    // thumbnail_source does not hand its own fail_on to the loader; the loader's option string
    // does.
    return vips::VImage::thumbnail_source(source, side,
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

std::optional<WallpaperImage> convert(const vips::VSource& source, bool fill, int side,
                                      bool& releaseAfter) {
    const char* loader = vips_foreign_find_load_source(source.get_source());
    if (loader == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }

    {
        // Header only: a lazily opened image decodes no pixels until they are asked for.
        const vips::VImage header = vips::VImage::new_from_source(
            source, "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const std::int64_t pixels = std::int64_t{header.width()} * header.height();
        if (pixels <= 0 || pixels > kMaxSourcePixels) {
            return std::nullopt;
        }
        // A large picture that is decoded at full size (not a JPEG or WebP, which shrink while
        // decoding) leaves tens of megabytes of freed strip buffers in the allocator's arenas.
        releaseAfter = pixels > kReleaseAfterPixels && !shrinksOnLoad(loader);
    }

    const vips::VImage rgb = toRgb8(thumbnail(source, loader, side));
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
    // Every loader class names the endings of the files it reads; the format is still told by
    // the first bytes, so this only guides the chooser.
    vips_foreign_map(
        "VipsForeignLoad",
        [](void* item, void* out, void*) -> void* {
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
