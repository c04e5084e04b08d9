// A 40 x 16 frame as a PNG file: signature, IHDR (8-bit RGB, no interlace), one IDAT with the
// rows zlib-compressed (filter type 0 on writing; all five filter types on reading), IEND.

#include <zlib.h>

#include <cstring>

#include "kit/compositor/compositor.h"

namespace velmora::compositor {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kRowBytes = kColumns * 3;
constexpr std::size_t kRawBytes = kRows * (1 + kRowBytes);  // each row starts with its filter

void putU32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

std::uint32_t getU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void putChunk(std::string& out, const char type[4], const std::uint8_t* data, std::size_t size) {
    putU32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    const auto crc =
        crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(size + 4));
    putU32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

std::string encodePng(const Frame& frame) {
    std::uint8_t raw[kRawBytes];
    const auto bytes = frame.bytes();
    for (std::size_t row = 0; row < kRows; ++row) {
        raw[row * (1 + kRowBytes)] = 0;
        std::memcpy(raw + row * (1 + kRowBytes) + 1, bytes.data() + row * kRowBytes, kRowBytes);
    }
    // A 2 KB window covers the whole image (1,936 bytes), and keeps zlib's working memory at a
    // few kilobytes instead of the quarter megabyte the default window allocates per call.
    std::uint8_t packed[4096];  // well above deflateBound for these bytes
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 11, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    z.next_in = raw;
    z.avail_in = kRawBytes;
    z.next_out = packed;
    z.avail_out = sizeof packed;
    const int status = deflate(&z, Z_FINISH);
    const std::size_t packedSize = sizeof packed - z.avail_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END)
        return {};

    std::string out(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    const std::uint8_t header[13] = {0, 0, 0, kColumns, 0, 0, 0, kRows, 8, 2, 0, 0, 0};
    putChunk(out, "IHDR", header, sizeof header);
    putChunk(out, "IDAT", packed, packedSize);
    putChunk(out, "IEND", nullptr, 0);
    return out;
}

std::optional<Frame> decodePng(std::span<const std::uint8_t> png) {
    if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, 8) != 0)
        return std::nullopt;
    std::size_t at = sizeof kSignature;
    bool header = false;
    bool ended = false;
    // The compressed rows may be split over several IDAT chunks; at most 1 MB in all.
    std::string packed;
    while (!ended) {
        if (png.size() - at < 12)
            return std::nullopt;
        const std::uint32_t length = getU32(png.data() + at);
        if (length > png.size() - at - 12)
            return std::nullopt;
        const std::uint8_t* type = png.data() + at + 4;
        const std::uint8_t* data = type + 4;
        const auto crc = crc32(0L, type, length + 4);
        if (getU32(data + length) != static_cast<std::uint32_t>(crc))
            return std::nullopt;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (header || length != 13 || getU32(data) != kColumns || getU32(data + 4) != kRows ||
                data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::nullopt;
            header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!header || packed.size() + length > (1u << 20))
                return std::nullopt;
            packed.append(reinterpret_cast<const char*>(data), length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (!header || !(type[0] & 0x20)) {
            return std::nullopt;  // an unknown critical chunk, or anything before the header
        }
        at += 12 + length;
    }
    if (!header || packed.empty())
        return std::nullopt;

    std::uint8_t raw[kRawBytes + 1];
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = raw;
    z.avail_out = sizeof raw;  // one byte more than needed: a longer stream is refused
    const int status = inflate(&z, Z_FINISH);
    const std::size_t produced = sizeof raw - z.avail_out;
    inflateEnd(&z);
    if (status != Z_STREAM_END || produced != kRawBytes)
        return std::nullopt;

    Frame frame;
    auto* out = reinterpret_cast<std::uint8_t*>(frame.dots.data());
    for (std::size_t row = 0; row < kRows; ++row) {
        const std::uint8_t filter = raw[row * (1 + kRowBytes)];
        const std::uint8_t* in = raw + row * (1 + kRowBytes) + 1;
        std::uint8_t* cur = out + row * kRowBytes;
        const std::uint8_t* prev = row > 0 ? cur - kRowBytes : nullptr;
        for (std::size_t i = 0; i < kRowBytes; ++i) {
            const int a = i >= 3 ? cur[i - 3] : 0;
            const int b = prev ? prev[i] : 0;
            const int c = prev && i >= 3 ? prev[i - 3] : 0;
            int v = in[i];
            switch (filter) {
                case 0:
                    break;
                case 1:
                    v += a;
                    break;
                case 2:
                    v += b;
                    break;
                case 3:
                    v += (a + b) / 2;
                    break;
                case 4:
                    v += paeth(a, b, c);
                    break;
                default:
                    return std::nullopt;
            }
            cur[i] = static_cast<std::uint8_t>(v);
        }
    }
    return frame;
}

}  // namespace velmora::compositor
