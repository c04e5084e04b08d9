#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vips/vips8>

#include "kit/wallpaper/picture_formats.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vips::VImage;

// The fixtures are real files made in memory by libvips's own savers. Every conversion runs
// through both entry points, the bytes in memory and the same bytes written to a file in the
// suite's temporary folder, which must agree pixel for pixel.
class WallpaperDecode : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(VIPS_INIT("wallpaper_decode_test"), 0);
        std::string pattern = (std::filesystem::temp_directory_path() / "wallpaper-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder() = pattern;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder()); }

  public:
    static std::filesystem::path& folder() {
        static std::filesystem::path path;
        return path;
    }
};

std::string writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = WallpaperDecode::folder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

void expectSamePicture(const std::optional<WallpaperImage>& a,
                       const std::optional<WallpaperImage>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
        EXPECT_EQ(a->width, b->width);
        EXPECT_EQ(a->height, b->height);
        EXPECT_EQ(a->fill, b->fill);
        EXPECT_TRUE(a->rgb == b->rgb) << "the pixels differ";
    }
}

// The bytes' result, after checking that the file gives the same.
std::optional<WallpaperImage> decodeBoth(const std::vector<std::uint8_t>& bytes, bool fill,
                                         std::int64_t maxSide = 160) {
    auto fromBytes = WallpaperImage::decode(bytes, fill, maxSide);
    const auto fromFile = WallpaperImage::decodeFile(writeFile("picture", bytes), fill, maxSide);
    expectSamePicture(fromBytes, fromFile);
    return fromBytes;
}

VImage solid(int width, int height, std::vector<double> pixel,
             VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    return VImage::black(width, height).cast(format).new_from_image(pixel);
}

// Left half `left`, right half `right`.
VImage halves(int width, int height, std::vector<double> left, std::vector<double> right,
              VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    return solid(width / 2, height, left, format)
        .join(solid(width - width / 2, height, right, format), VIPS_DIRECTION_HORIZONTAL);
}

// Frames or pages stacked top to bottom, the layout libvips saves as an animation or a
// multi-page file.
VImage pages(int width, int height, const std::vector<std::vector<double>>& colours) {
    std::vector<VImage> frames;
    for (const auto& c : colours) {
        frames.push_back(solid(width, height, c));
    }
    VImage stacked = VImage::arrayjoin(frames, VImage::option()->set("across", 1)).copy();
    stacked.set("page-height", height);
    return stacked;
}

Bytes save(const VImage& image, const char* suffix, vips::VOption* options = nullptr) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size, options);
    Bytes bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

RGB8 pixelAt(const WallpaperImage& image, std::int64_t x, std::int64_t y) {
    const auto at = static_cast<std::size_t>((x + y * image.width) * 3);
    return RGB8{image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

// Lossy formats move colours a little; this is far tighter than any wrong channel or swap.
void expectNear(RGB8 actual, RGB8 expected, int tolerance = 12) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

void expectWellFormed(const WallpaperImage& image, std::int64_t maxSide = 160) {
    EXPECT_GE(image.width, 1);
    EXPECT_GE(image.height, 1);
    EXPECT_LE(std::max(image.width, image.height), maxSide);
    EXPECT_EQ(image.rgb.size(), static_cast<std::size_t>(image.width * image.height * 3));
}

constexpr RGB8 kRed{255, 0, 0};
constexpr RGB8 kGreen{0, 255, 0};
constexpr RGB8 kBlue{0, 0, 255};

struct SizeCase {
    std::string_view name;
    int width;
    int height;
    std::int64_t maxSide;
    std::int64_t expectWidth;
    std::int64_t expectHeight;
};
constexpr SizeCase kSizeCases[] = {
    {"wide picture scales to the longer side", 1000, 500, 160, 160, 80},
    {"tall picture scales to the longer side", 500, 1000, 160, 80, 160},
    {"very wide picture keeps its aspect", 4000, 1000, 160, 160, 40},
    {"smaller picture is not enlarged", 100, 60, 160, 100, 60},
    {"tiny picture is not enlarged", 3, 2, 160, 3, 2},
    {"exactly the limit stays", 160, 160, 160, 160, 160},
    {"another limit is honoured", 1000, 500, 40, 40, 20},
};

TEST_F(WallpaperDecode, ScalesDownToTheLongerSideWithoutEnlarging) {
    for (const auto& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        const auto image =
            decodeBoth(save(solid(c.width, c.height, {10, 20, 30}), ".png"), true, c.maxSide);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, c.expectWidth);
        EXPECT_EQ(image->height, c.expectHeight);
        expectWellFormed(*image, c.maxSide);
        expectNear(pixelAt(*image, image->width / 2, image->height / 2), RGB8{10, 20, 30}, 1);
    }
}

TEST_F(WallpaperDecode, RoundsTheShorterSideEitherWay) {
    const auto image = decodeBoth(save(solid(1000, 333, {0, 0, 0}), ".png"), false);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 160);
    EXPECT_TRUE(image->height == 53 || image->height == 54) << image->height;
}

TEST_F(WallpaperDecode, KeepsFillAndMakesAFreshIdEachTime) {
    const Bytes png = save(halves(40, 20, {255, 0, 0}, {0, 0, 255}), ".png");
    auto first = decodeBoth(png, true);
    auto second = decodeBoth(png, true);
    const auto fit = decodeBoth(png, false);
    ASSERT_TRUE(first && second && fit);
    EXPECT_TRUE(first->fill);
    EXPECT_FALSE(fit->fill);
    EXPECT_NE(first->id, second->id);
    EXPECT_NE(first->id, Uuid());
    // Top row first, left to right: red on the left, blue on the right.
    EXPECT_EQ(pixelAt(*first, 0, 0), kRed);
    EXPECT_EQ(pixelAt(*first, 39, 19), kBlue);
    second->id = first->id;
    EXPECT_EQ(*first, *second);
}

// Guards the rule that the orientation tag is applied, and in the right direction: with
// orientation 6 the stored top rows become the picture's right side. A JPEG is shrunk while it is
// decoded and a TIFF is not, so the two take the two ways of scaling.
TEST_F(WallpaperDecode, TurnsAPictureUprightByItsOrientationTag) {
    VImage stored = solid(200, 50, {255, 0, 0})
                        .join(solid(200, 50, {0, 0, 255}), VIPS_DIRECTION_VERTICAL)
                        .copy();
    stored.set("orientation", 6);
    for (const char* suffix : {".jpg", ".tif"}) {
        SCOPED_TRACE(suffix);
        const auto image = decodeBoth(save(stored, suffix), true);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, 80);
        EXPECT_EQ(image->height, 160);
        expectNear(pixelAt(*image, 5, 80), kBlue);
        expectNear(pixelAt(*image, 74, 80), kRed);
    }
}

// Transparent parts end up black, half-transparent white mid grey, at 8 and 16 bits per
// sample (16-bit alpha runs to 65535, not 255).
TEST_F(WallpaperDecode, BlendsTransparencyOverBlack) {
    struct AlphaCase {
        std::string_view name;
        VipsBandFormat format;
        VipsInterpretation interpretation;
        double max;
    };
    constexpr AlphaCase kCases[] = {
        {"8-bit", VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB, 255},
        {"16-bit", VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, 65535},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const double m = c.max;
        VImage rgba = halves(40, 10, {m, m, m, 0}, {m, m, m, (m + 1) / 2 - 1}, c.format)
                          .copy(VImage::option()->set("interpretation", c.interpretation));
        const auto image = decodeBoth(save(rgba, ".png"), true);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, 40);
        EXPECT_EQ(pixelAt(*image, 0, 0), (RGB8{0, 0, 0}));
        expectNear(pixelAt(*image, 39, 9), RGB8{128, 128, 128}, 1);
    }
}

// Grey, grey with alpha, 16-bit and CMYK files all come out as three 8-bit channels.
TEST_F(WallpaperDecode, BringsOtherChannelLayoutsToRgb) {
    struct LayoutCase {
        std::string_view name;
        VImage source;
        const char* suffix;
        RGB8 expected;
    };
    const LayoutCase cases[] = {
        {"grey", solid(30, 20, {200}), ".png", {200, 200, 200}},
        {"grey with alpha", solid(30, 20, {200, 255}), ".png", {200, 200, 200}},
        {"16-bit grey",
         solid(30, 20, {65535}, VIPS_FORMAT_USHORT)
             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)),
         ".png",
         {255, 255, 255}},
        {"CMYK",
         solid(30, 20, {0, 0, 0, 0})
             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
         ".jpg",
         {255, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decodeBoth(save(c.source, c.suffix), true);
        ASSERT_TRUE(image.has_value());
        expectWellFormed(*image);
        EXPECT_EQ(image->width, 30);
        expectNear(pixelAt(*image, 15, 10), c.expected, 8);
    }
}

// Only the first frame of an animation or the first page of a document is used, at the size
// of one page rather than of the whole stack.
TEST_F(WallpaperDecode, TakesTheFirstFrameOrPage) {
    const VImage stack = pages(60, 30, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
    struct PageCase {
        std::string_view name;
        const char* suffix;
    };
    constexpr PageCase kCases[] = {
        {"animated GIF", ".gif"},
        {"animated WebP", ".webp[lossless]"},
        {"multi-page TIFF", ".tif"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto image = decodeBoth(save(stack, c.suffix), true);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, 60);
        EXPECT_EQ(image->height, 30);
        expectNear(pixelAt(*image, 30, 15), kRed);
        expectNear(pixelAt(*image, 59, 29), kRed);
    }
}

TEST_F(WallpaperDecode, ReadsCommonFormats) {
    const VImage source = halves(400, 300, {255, 0, 0}, {0, 255, 0});
    struct FormatCase {
        std::string_view name;
        const char* suffix;
    };
    constexpr FormatCase kCases[] = {
        {"PNG", ".png"}, {"JPEG", ".jpg"}, {"WebP", ".webp"}, {"TIFF", ".tif"}, {"GIF", ".gif"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto image = decodeBoth(save(source, c.suffix), true);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, 160);
        EXPECT_EQ(image->height, 120);
        expectNear(pixelAt(*image, 10, 60), kRed, 20);
        expectNear(pixelAt(*image, 150, 60), kGreen, 20);
    }
}

// Waves across and down, and a slope through the third channel: a picture in which a result
// taken from the wrong place (a row or column off, the channels swapped, an edge left out)
// differs from the true one by far more than two ways of scaling do.
VImage waves(int width, int height) {
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy.extract_band(0);
    const VImage y = xy.extract_band(1);
    return VImage::bandjoin({(x * (360.0 / 97)).sin() * 127 + 128,
                             (y * (360.0 / 61)).sin() * 127 + 128,
                             (x + y) * (255.0 / (width + height))})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A picture decoded at its full size is scaled by the conversion's own area average; it must
// agree with libvips's own resize (Lanczos) of the same decoded first frame, at a whole factor
// and at a fractional one, for a GIF of three frames and a PNG.
TEST_F(WallpaperDecode, ScalesAFullSizePictureLikeAResamplingReference) {
    struct ScaleCase {
        std::string_view name;
        int width;
        int height;
        const char* suffix;
        int expectWidth;
        int expectHeight;
    };
    constexpr ScaleCase kCases[] = {
        {"GIF, a factor of 5", 800, 600, ".gif", 160, 120},
        {"GIF, a factor of 4.375", 700, 450, ".gif", 160, 103},
        {"PNG, a factor of 1.4", 224, 150, ".png", 160, 107},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const VImage first = waves(c.width, c.height);
        Bytes file;
        if (std::string_view(c.suffix) == ".gif") {
            // Two black frames after the first. Without dithering the palette's bands stay
            // bands, which both scalers see alike.
            const VImage black = solid(c.width, c.height * 2, {0, 0, 0});
            VImage stack = first.join(black, VIPS_DIRECTION_VERTICAL).copy();
            stack.set("page-height", c.height);
            file = save(stack, c.suffix, VImage::option()->set("dither", 0.0));
        } else {
            file = save(first, c.suffix);
        }
        const auto image = decodeBoth(file, true);
        ASSERT_TRUE(image.has_value());
        ASSERT_EQ(image->width, c.expectWidth);
        ASSERT_EQ(image->height, c.expectHeight);

        // The loader gives the GIF an alpha band (later frames leave pixels unchanged), all
        // opaque in the first frame.
        const VImage decoded = VImage::new_from_buffer(file.data(), file.size(), "")
                                   .extract_band(0, VImage::option()->set("n", 3));
        const VImage reference =
            decoded.crop(0, 0, c.width, c.height)
                .resize(static_cast<double>(c.expectWidth) / c.width,
                        VImage::option()->set("vscale",
                                              static_cast<double>(c.expectHeight) / c.height));
        ASSERT_EQ(reference.width(), c.expectWidth);
        ASSERT_EQ(reference.height(), c.expectHeight);
        std::size_t size = 0;
        std::unique_ptr<void, decltype(&g_free)> pixels(reference.write_to_memory(&size), &g_free);
        ASSERT_EQ(size, image->rgb.size());
        const auto* expected = static_cast<const std::uint8_t*>(pixels.get());
        double total = 0;
        int worst = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const int difference = std::abs(int{image->rgb[i]} - int{expected[i]});
            total += difference;
            worst = std::max(worst, difference);
        }
        // Box and Lanczos differ by about 1.4 on average here and by at most 12; a result one
        // pixel off differs by 3 to 10 on average.
        EXPECT_LT(total / static_cast<double>(size), 2.0);
        EXPECT_LE(worst, 20);
    }
}

// Solid colours on the left and right halves of an 8-bit RGB picture for libheif.
heif_image* heifHalves(int width, int height, RGB8 left, RGB8 right) {
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    std::uint8_t* rows = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const RGB8 c = x < width / 2 ? left : right;
            std::uint8_t* p = rows + y * stride + x * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return image;
}

// A HEIC file whose primary image is red | green and whose stored preview (200 x 150) is all
// blue. Absent when libheif here has no HEVC encoder.
std::optional<Bytes> heicWithForeignPreview() {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    std::optional<Bytes> file;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code ==
        heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 90);
        heif_image* primary = heifHalves(400, 300, kRed, kGreen);
        heif_image* preview = heifHalves(400, 300, kBlue, kBlue);
        heif_image_handle* handle = nullptr;
        heif_image_handle* previewHandle = nullptr;
        heif_writer writer{1, [](heif_context*, const void* data, std::size_t size, void* out) {
                               auto* bytes = static_cast<Bytes*>(out);
                               const auto* begin = static_cast<const std::uint8_t*>(data);
                               bytes->insert(bytes->end(), begin, begin + size);
                               return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                           }};
        Bytes bytes;
        if (heif_context_encode_image(context, primary, encoder, nullptr, &handle).code ==
                heif_error_Ok &&
            heif_context_encode_thumbnail(context, preview, handle, encoder, nullptr, 200,
                                          &previewHandle)
                    .code == heif_error_Ok &&
            previewHandle != nullptr &&
            heif_context_write(context, &writer, &bytes).code == heif_error_Ok) {
            file = std::move(bytes);
        }
        heif_image_handle_release(previewHandle);
        heif_image_handle_release(handle);
        heif_image_release(preview);
        heif_image_release(primary);
        heif_encoder_release(encoder);
    }
    heif_context_free(context);
    return file;
}

// libvips's own thumbnail of a HEIF file takes the preview stored in the file when it is large
// enough; the picture must come from the primary image.
TEST_F(WallpaperDecode, ReadsHeicFromItsPrimaryImageNotItsPreview) {
    const std::optional<Bytes> heic = heicWithForeignPreview();
    if (!heic) {
        GTEST_SKIP() << "libheif here cannot encode HEIC";
    }
    const auto image = decodeBoth(*heic, true);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 160);
    EXPECT_EQ(image->height, 120);
    expectNear(pixelAt(*image, 10, 60), kRed, 24);
    expectNear(pixelAt(*image, 150, 60), kGreen, 24);
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes cut(Bytes bytes, double keep) {
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep));
    return bytes;
}

// Noise so that a cut lands in the middle of the pixel data rather than in a long run.
VImage noise(int width, int height) {
    return VImage::gaussnoise(width, height)
        .bandjoin({VImage::gaussnoise(width, height), VImage::gaussnoise(width, height)})
        .cast(VIPS_FORMAT_UCHAR);
}

// Nothing that is not a whole picture becomes one; a truncated file in particular must not
// come back as its decoded part padded with grey.
TEST_F(WallpaperDecode, RefusesWhatIsNotAWholePicture) {
    const Bytes png = save(noise(600, 400), ".png");
    const Bytes jpeg = save(noise(600, 400), ".jpg");
    const Bytes gif = save(noise(600, 400), ".gif");
    const Bytes webp = save(noise(600, 400), ".webp");
    struct RefuseCase {
        std::string_view name;
        Bytes bytes;
        std::int64_t maxSide;
    };
    const RefuseCase cases[] = {
        {"empty buffer", {}, 160},
        {"text", bytesOf("This is not a picture, just some words.\n"), 160},
        {"garbage bytes", Bytes(4096, 0xA5), 160},
        {"PNG signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, 160},
        {"PNG cut after its header", Bytes(png.begin(), png.begin() + 64), 160},
        {"PNG cut in half", cut(png, 0.5), 160},
        {"JPEG cut in half", cut(jpeg, 0.5), 160},
        {"GIF cut in half", cut(gif, 0.5), 160},
        {"WebP cut in half", cut(webp, 0.5), 160},
        {"a limit of zero", png, 0},
        {"a negative limit", png, -160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeBoth(c.bytes, true, c.maxSide).has_value());
    }
    // The whole files were fine: the cut alone is what fails.
    EXPECT_TRUE(decodeBoth(png, true).has_value());
    EXPECT_TRUE(decodeBoth(jpeg, true).has_value());
}

void appendChunk(Bytes& png, const char* type, const Bytes& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    png.insert(png.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    const std::size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, png.data() + typeAt, static_cast<uInt>(png.size() - typeAt)));
    png.insert(png.end(),
               {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
}

// A valid, all-black, 1-bit grey, Adam7-interlaced PNG of the given size: a few kilobytes of
// compressed zeros. libvips cannot stream an interlaced PNG, so decoding one allocates the
// whole picture at once: 400 MB for 20000 x 20000.
Bytes interlacedBlackPng(std::uint32_t width, std::uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (std::uint32_t v : {width, height}) {
        ihdr.insert(ihdr.end(),
                    {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 1});  // bit depth 1, grey, deflate, no filter, Adam7
    appendChunk(png, "IHDR", ihdr);

    // Each Adam7 pass is rows of a filter byte and the pass's packed pixels, all zero.
    constexpr std::array<std::array<std::uint32_t, 4>, 7> kPasses = {{
        {0, 0, 8, 8},
        {4, 0, 8, 8},
        {0, 4, 4, 8},
        {2, 0, 4, 4},
        {0, 2, 2, 4},
        {1, 0, 2, 2},
        {0, 1, 1, 2},
    }};
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    Bytes idat;
    std::array<std::uint8_t, 1 << 16> out{};
    auto pump = [&](const Bytes& in, int flush) {
        z.next_in = const_cast<std::uint8_t*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    for (const auto& [x0, y0, dx, dy] : kPasses) {
        const std::uint32_t passWidth = width > x0 ? (width - x0 + dx - 1) / dx : 0;
        const std::uint32_t passHeight = height > y0 ? (height - y0 + dy - 1) / dy : 0;
        if (passWidth == 0 || passHeight == 0) {
            continue;
        }
        const Bytes row(1 + (passWidth + 7) / 8, 0);
        for (std::uint32_t y = 0; y < passHeight; ++y) {
            pump(row, Z_NO_FLUSH);
        }
    }
    pump({}, Z_FINISH);
    deflateEnd(&z);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", {});
    return png;
}

// A decompression bomb is refused from its header, before any pixel is decoded; the same
// construction at a sane size decodes, so the refusal is for the size alone.
TEST_F(WallpaperDecode, RefusesADecompressionBombFromItsHeader) {
    const Bytes sane = interlacedBlackPng(2000, 2000);
    const auto image = decodeBoth(sane, true);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 160);
    EXPECT_EQ(pixelAt(*image, 80, 80), (RGB8{0, 0, 0}));

    const Bytes bomb = interlacedBlackPng(20000, 20000);
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_FALSE(decodeBoth(bomb, true).has_value());
    // libvips counts every pixel buffer it allocates; decoding the bomb would take 400 MB.
    EXPECT_LT(vips_tracked_get_mem_highwater(), std::size_t{64} << 20);
}

// Only a regular file is read, and its name is taken as it is: libvips would read "[...]" at the
// end of a name as loader options.
TEST_F(WallpaperDecode, FileEntryReadsOnlyARegularFileByItsVeryName) {
    const Bytes png = save(halves(400, 200, {255, 0, 0}, {0, 0, 255}), ".png");
    const auto expected = WallpaperImage::decode(png, false);
    ASSERT_TRUE(expected.has_value());
    for (const char* name : {"photo[shrink=8].png", "photo[0]", "with space.png", "no-suffix"}) {
        SCOPED_TRACE(name);
        expectSamePicture(WallpaperImage::decodeFile(writeFile(name, png), false), expected);
    }

    const std::string fifo = folder() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = folder() / "a folder";
    std::filesystem::create_directory(dir);
    writeFile("empty", {});
    for (const std::string& path : {std::string(), (folder() / "missing.png").string(), dir, fifo,
                                    (folder() / "empty").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // A FIFO with no writer must be refused, not waited on.
        EXPECT_FALSE(WallpaperImage::decodeFile(path, true).has_value());
    }
}

// Files that libvips could render but that are no pictures, each written by hand. A PDF page and
// a PostScript drawing of 320 x 160 points.
Bytes pdfPage() {
    return bytesOf(
        "%PDF-1.4\n"
        "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
        "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
        "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 320 160]>> endobj\n"
        "trailer <</Root 1 0 R>>\n"
        "%%EOF\n");
}

Bytes postScriptPage() {
    return bytesOf(
        "%!PS-Adobe-3.0\n"
        "%%BoundingBox: 0 0 320 160\n"
        "1 0 0 setrgbcolor 0 0 320 160 rectfill showpage\n"
        "%%EOF\n");
}

// A FITS image, 320 x 160 at 8 bits: a header of 80-character cards in a 2880-byte block, then
// the samples padded to whole blocks.
Bytes fitsImage() {
    std::string header;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    2", "NAXIS1  =                  320",
                             "NAXIS2  =                  160", "END"}) {
        header += std::string(card).append(80 - std::strlen(card), ' ');
    }
    header.resize(2880, ' ');
    Bytes fits = bytesOf(header);
    fits.resize(2880 + (320 * 160 + 2879) / 2880 * 2880, 0x80);
    return fits;
}

// An SVG that draws the image file at `png` (an absolute path) over a red background.
Bytes svgReferring(const std::string& png) {
    return bytesOf(
        "<?xml version=\"1.0\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"320\" height=\"160\">\n"
        "<rect width=\"320\" height=\"160\" fill=\"red\"/>\n"
        "<image href=\"file://" +
        png + "\" xlink:href=\"file://" + png +
        "\" width=\"320\" height=\"160\"/>\n"
        "</svg>\n");
}

// `content` in memory of which only the first page can be read: the rest of the file, padded
// with `filler` to whole pages, lies in pages that fault when touched. A decoder that looks at
// more than the first bytes ends the test with a fault.
class FirstPageOnly {
  public:
    FirstPageOnly(const Bytes& content, std::uint8_t filler) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size_ = std::max(content.size(), page + 1);
        size_ = (size_ + page - 1) / page * page;
        void* at =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << std::strerror(errno);
            size_ = 0;
            return;
        }
        data_ = static_cast<std::uint8_t*>(at);
        std::memset(data_, filler, size_);
        std::memcpy(data_, content.data(), content.size());
        EXPECT_EQ(::mprotect(data_ + page, size_ - page, PROT_NONE), 0);
    }
    ~FirstPageOnly() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    FirstPageOnly(const FirstPageOnly&) = delete;
    FirstPageOnly& operator=(const FirstPageOnly&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A document renderer, ImageMagick's coders, the FITS reader or librsvg never see a file: it is
// refused by its first bytes, in memory and by name, and what an SVG refers to is never opened.
TEST_F(WallpaperDecode, RefusesDocumentsAndOtherNonPictures) {
    const std::filesystem::path elsewhere = folder() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const std::string png = elsewhere / "private.png";
    const Bytes green = save(solid(8, 8, {0, 255, 0}), ".png");
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(green.data()),
               static_cast<std::streamsize>(green.size()));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, elsewhere.c_str(), IN_OPEN | IN_ACCESS), 0);

    struct ForeignCase {
        std::string_view name;
        Bytes bytes;
        std::uint8_t filler;  // what the rest of the file holds
    };
    const ForeignCase cases[] = {
        {"PDF", pdfPage(), ' '},
        {"PostScript", postScriptPage(), ' '},
        {"FITS", fitsImage(), 0x80},
        {"SVG referring to another file", svgReferring(png), ' '},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FirstPageOnly guarded(c.bytes, c.filler);
        EXPECT_FALSE(WallpaperImage::decode(guarded.bytes(), true).has_value());
        EXPECT_FALSE(WallpaperImage::decodeFile(writeFile("document", c.bytes), true).has_value());
    }

    std::array<char, 4096> events{};
    EXPECT_EQ(::read(watch, events.data(), events.size()), -1) << "a referenced file was opened";
    EXPECT_EQ(errno, EAGAIN);
    ::close(watch);

    // The chooser offers none of them either.
    const std::vector<std::string> suffixes = readablePictureSuffixes();
    for (const char* suffix : {".pdf", ".ps", ".fits", ".svg", ".svgz"}) {
        EXPECT_EQ(std::count(suffixes.begin(), suffixes.end(), suffix), 0) << suffix;
    }
    EXPECT_EQ(std::count(suffixes.begin(), suffixes.end(), ".heic"), 1);
}

}  // namespace
}  // namespace velmora
