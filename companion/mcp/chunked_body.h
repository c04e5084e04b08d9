#pragma once
// A request body sent with Transfer-Encoding: chunked, decoded in the connection's own buffer as
// its bytes arrive. Each chunk's data is moved down over the framing before it, and the framing
// is dropped, so the buffer holds the head, the body decoded so far and at most one unfinished
// line: never more than the bytes that arrived, and nothing is copied out.
//
//   chunk      = size-in-hex [";" extensions] CRLF data CRLF
//   last-chunk = "0"… [";" extensions] CRLF, then trailer lines, then an empty line (CRLF)
//
// Extensions and trailer lines are read and ignored. Lines end in CR LF only (a bare CR or LF is
// malformed, so that no two readers can disagree about where a chunk ends). A chunk-size line
// and each trailer line may hold at most kMaxLineBytes; the trailer lines together at most
// kMaxTrailerBytes. The overall size of the request is the caller's limit.
// Thread: any; one value per body.
// Failure: a malformed stream is reported as a status and leaves the buffer in no defined state.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

class ChunkedBody {
  public:
    // Longest chunk-size line (size and extensions) or trailer line, without its CR LF.
    static constexpr std::size_t kMaxLineBytes = 4096;
    // All trailer lines together, CR LFs included.
    static constexpr std::size_t kMaxTrailerBytes = 16384;

    enum class Status {
        NeedMore,   // the last chunk and its trailers have not all arrived
        Complete,   // the buffer now ends exactly where the body ends; bytes beyond it are gone
        Malformed,  // not a chunked body, or a line beyond its bound
    };

    // The body starts at `bodyOffset` in the buffer (right after the head's blank line).
    explicit ChunkedBody(std::size_t bodyOffset) : m_bodyEnd(bodyOffset) {}

    // Decodes what the buffer holds beyond the body decoded so far. Call again, with the same
    // buffer grown by newly arrived bytes, after NeedMore; not after Complete or Malformed.
    Status decode(std::string& buffer);

    // The decoded body is buffer[bodyOffset, bodyEnd()); the buffer beyond it holds input that
    // is not decoded yet (at most an unfinished line).
    std::size_t bodyEnd() const { return m_bodyEnd; }

  private:
    enum class State { Size, Data, DataEnd, Trailer, Done };

    State m_state = State::Size;
    std::size_t m_bodyEnd;
    std::uint64_t m_chunkLeft = 0;   // data bytes of the current chunk still to come
    std::size_t m_trailerBytes = 0;  // trailer bytes read so far
};

}  // namespace velmora
