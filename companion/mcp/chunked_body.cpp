#include "companion/mcp/chunked_body.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace velmora {
namespace {

enum class LineResult { Line, NeedMore, Malformed };

// The line starting at `in`, without its CR LF, and where the next one starts. A line longer
// than `maxBytes`, or one with a CR or LF anywhere but in its final CR LF, is malformed.
LineResult readLine(std::string_view input, std::size_t in, std::size_t maxBytes,
                    std::string_view* line, std::size_t* next) {
    const std::string_view rest = input.substr(in);
    const std::size_t window = std::min(rest.size(), maxBytes + 2);
    const auto lf = rest.substr(0, window).find('\n');
    if (lf == std::string_view::npos)
        return rest.size() >= maxBytes + 2 ? LineResult::Malformed : LineResult::NeedMore;
    if (lf == 0 || rest[lf - 1] != '\r')
        return LineResult::Malformed;
    *line = rest.substr(0, lf - 1);
    if (line->find('\r') != std::string_view::npos)
        return LineResult::Malformed;
    *next = in + lf + 1;
    return LineResult::Line;
}

// One or more hex digits, then optional spaces or tabs and either nothing or ";" with
// extensions, which are ignored. Absent for anything else, or a size beyond 64 bits.
std::optional<std::uint64_t> parseChunkSize(std::string_view line) {
    std::uint64_t size = 0;
    const char* end = line.data() + line.size();
    const auto [stop, failure] = std::from_chars(line.data(), end, size, 16);
    if (failure != std::errc())
        return std::nullopt;  // no digit, or more than 64 bits
    const char* p = stop;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p < end && *p != ';')
        return std::nullopt;
    return size;
}

}  // namespace

ChunkedBody::Status ChunkedBody::decode(std::string& buffer) {
    // Input starts where the decoded body ends; data found in it moves down to that end.
    std::size_t in = m_bodyEnd;
    const std::size_t end = buffer.size();
    auto malformed = [&] {
        m_state = State::Done;
        return Status::Malformed;
    };
    for (;;) {
        if (m_state == State::Size) {
            std::string_view line;
            std::size_t next = 0;
            const auto read = readLine(buffer, in, kMaxLineBytes, &line, &next);
            if (read == LineResult::Malformed)
                return malformed();
            if (read == LineResult::NeedMore)
                break;
            const auto size = parseChunkSize(line);
            if (!size)
                return malformed();
            in = next;
            m_chunkLeft = *size;
            m_state = *size == 0 ? State::Trailer : State::Data;
        } else if (m_state == State::Data) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunkLeft, end - in));
            if (n > 0 && m_bodyEnd != in)
                std::memmove(buffer.data() + m_bodyEnd, buffer.data() + in, n);
            m_bodyEnd += n;
            in += n;
            m_chunkLeft -= n;
            if (m_chunkLeft > 0)
                break;
            m_state = State::DataEnd;
        } else if (m_state == State::DataEnd) {
            // Exactly CR LF after the data.
            if (end - in >= 1 && buffer[in] != '\r')
                return malformed();
            if (end - in >= 2 && buffer[in + 1] != '\n')
                return malformed();
            if (end - in < 2)
                break;
            in += 2;
            m_state = State::Size;
        } else if (m_state == State::Trailer) {
            std::string_view line;
            std::size_t next = 0;
            const auto read = readLine(buffer, in, kMaxLineBytes, &line, &next);
            if (read == LineResult::Malformed ||
                m_trailerBytes + (read == LineResult::Line ? next - in : end - in) >
                    kMaxTrailerBytes)
                return malformed();
            if (read == LineResult::NeedMore)
                break;
            m_trailerBytes += next - in;
            in = next;
            if (line.empty()) {
                m_state = State::Done;
                buffer.resize(m_bodyEnd);
                return Status::Complete;
            }
        } else {
            return Status::Malformed;  // called again after the end
        }
    }
    // Drop the framing read so far; what is left beyond the body is an unfinished line.
    buffer.erase(m_bodyEnd, in - m_bodyEnd);
    return Status::NeedMore;
}

}  // namespace velmora
