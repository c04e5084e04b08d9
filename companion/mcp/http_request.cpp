#include "companion/mcp/http_request.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "companion/mcp/chunked_body.h"

namespace velmora {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        if (p[1] < low || p[1] > high)
            return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += length;
    }
    return true;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A decimal integer with an optional sign and nothing else; 0 for anything that does not read,
// including values beyond 64 bits.
std::int64_t readContentLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return 0;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size())
        return 0;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative)
        return magnitude <= kMax ? static_cast<std::int64_t>(magnitude) : 0;
    if (magnitude > kMax + 1)
        return 0;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
}

// From the Transfer-Encoding header (lower-cased codings, comma-separated, empty elements
// ignored) and whether Content-Length came too.
BodyFraming readFraming(const HTTPHead& head) {
    const auto te = head.headers.find("transfer-encoding");
    if (te == head.headers.end())
        return BodyFraming::Length;
    if (head.headers.contains("content-length") ||
        head.repeatedHeaders.contains("transfer-encoding"))
        return BodyFraming::Invalid;
    std::vector<std::string> codings;
    std::string_view rest = te->second;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto coding = trimSpacesAndTabs(rest.substr(0, comma));
        if (!coding.empty())
            codings.push_back(lowerAscii(coding));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (codings.empty() || codings.back() != "chunked")
        return BodyFraming::Invalid;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (codings[i] == "chunked")
            return BodyFraming::Invalid;
    }
    return codings.size() == 1 ? BodyFraming::Chunked : BodyFraming::Unsupported;
}

}  // namespace

HeadScan::Status HeadScan::scan(std::string_view buffer) {
    // The blank line may start at kMaxHeadBytes at the latest.
    const std::size_t window = std::min(buffer.size(), kMaxHeadBytes + kHeadEnd.size());
    while (m_scanned < window) {
        const auto lf = buffer.substr(0, window).find('\n', m_scanned);
        if (lf == std::string_view::npos) {
            m_scanned = window;
            break;
        }
        m_scanned = lf + 1;
        if (lf == 0 || buffer[lf - 1] != '\r')
            continue;  // a bare LF ends no line
        if (lf >= 3 && buffer.substr(lf - 3, 4) == kHeadEnd) {
            m_headEnd = lf - 3;
            return Status::Complete;
        }
        if (++m_lines > kMaxHeadLines)
            return Status::TooLarge;
    }
    return m_scanned >= kMaxHeadBytes + kHeadEnd.size() ? Status::TooLarge : Status::NeedMore;
}

std::optional<HTTPHead> HTTPHead::parse(std::string_view buffer) {
    HeadScan scan;
    if (scan.scan(buffer) != HeadScan::Status::Complete)
        return std::nullopt;
    const std::size_t headEnd = scan.headEnd();
    const std::string_view head = buffer.substr(0, headEnd);
    if (!isValidUtf8(head))
        return std::nullopt;

    HTTPHead result;
    std::size_t lineStart = 0;
    bool requestLine = true;
    while (lineStart <= head.size()) {
        auto lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = head.size();
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;

        if (requestLine) {
            requestLine = false;
            std::string_view tokens[2];
            std::size_t count = 0;
            std::size_t pos = 0;
            while (pos < line.size() && count < 2) {
                const auto next = line.find(' ', pos);
                const auto piece =
                    line.substr(pos, next == std::string_view::npos ? next : next - pos);
                if (!piece.empty())
                    tokens[count++] = piece;
                if (next == std::string_view::npos)
                    break;
                pos = next + 1;
            }
            if (count < 2)
                return std::nullopt;
            result.method = std::string(tokens[0]);
            std::string_view target = tokens[1];
            // The first non-empty piece at "?": "?x=1" alone has the path "x=1", "??" none.
            std::size_t start = 0;
            while (start <= target.size()) {
                auto q = target.find('?', start);
                if (q == std::string_view::npos)
                    q = target.size();
                if (q > start) {
                    result.path = std::string(target.substr(start, q - start));
                    break;
                }
                start = q + 1;
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = lowerAscii(trimSpacesAndTabs(line.substr(0, colon)));
        if (result.headers.contains(name))
            result.repeatedHeaders.insert(name);
        result.headers.insert_or_assign(std::move(name),
                                        std::string(trimSpacesAndTabs(line.substr(colon + 1))));
    }

    if (const auto it = result.headers.find("content-length"); it != result.headers.end())
        result.contentLength = readContentLength(it->second);
    result.framing = readFraming(result);
    result.bodyOffset = headEnd + kHeadEnd.size();
    return result;
}

std::optional<HTTPRequest> HTTPRequest::parse(std::string_view buffer) {
    auto head = HTTPHead::parse(buffer);
    if (!head || head->contentLength < 0)
        return std::nullopt;
    if (head->framing == BodyFraming::Chunked) {
        std::string decoded(buffer);
        ChunkedBody chunks(head->bodyOffset);
        if (chunks.decode(decoded) != ChunkedBody::Status::Complete)
            return std::nullopt;
        decoded.erase(0, head->bodyOffset);
        return HTTPRequest{std::move(head->method), std::move(head->path), std::move(head->headers),
                           std::move(head->repeatedHeaders), std::move(decoded)};
    }
    if (head->framing != BodyFraming::Length)
        return std::nullopt;
    const std::size_t available = buffer.size() - head->bodyOffset;
    if (static_cast<std::uint64_t>(head->contentLength) > available)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(head->contentLength);
    return HTTPRequest{std::move(head->method), std::move(head->path), std::move(head->headers),
                       std::move(head->repeatedHeaders),
                       std::string(buffer.substr(head->bodyOffset, length))};
}

}  // namespace velmora
