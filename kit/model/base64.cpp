#include "kit/model/base64.h"

#include <array>

#include "kit/model/big_block.h"

namespace velmora::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = makeTable();

}  // namespace

std::string encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::vector<std::uint8_t>();
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 - padding);
    preferHugePages(out.data(), out.capacity());
    out.resize(out.capacity());
    std::uint8_t* o = out.data();
    // Every quad but the last: four digits, three bytes.
    const std::size_t last = text.size() - 4;
    for (std::size_t i = 0; i < last; i += 4) {
        const int a = kTable[static_cast<unsigned char>(text[i])];
        const int b = kTable[static_cast<unsigned char>(text[i + 1])];
        const int c = kTable[static_cast<unsigned char>(text[i + 2])];
        const int d = kTable[static_cast<unsigned char>(text[i + 3])];
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    // The last quad, which may end in padding.
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
        const char c = text[last + j];
        if (j >= 4 - padding) {
            if (c != '=')
                return std::nullopt;
            v <<= 6;
            continue;
        }
        const std::int8_t d = kTable[static_cast<unsigned char>(c)];
        if (d < 0)
            return std::nullopt;
        v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // The bits that padding leaves over must be zero, so each byte string has one encoding.
    if (padding == 1 && (v & 0xFF) != 0)
        return std::nullopt;
    if (padding == 2 && (v & 0xFFFF) != 0)
        return std::nullopt;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (padding < 2)
        *o++ = static_cast<std::uint8_t>(v >> 8);
    if (padding < 1)
        *o++ = static_cast<std::uint8_t>(v);
    return out;
}

}  // namespace velmora::base64
