#pragma once
// One HTTP/1.1 request as the MCP endpoint reads it from a connection: the request line's
// method and path, the headers and the body, either exactly Content-Length bytes or a chunked
// body (chunked_body.h). Only what the endpoint needs is understood; the protocol version token,
// other transfer codings and continuation lines are not.
// Thread: any; plain value, pure functions.
// Failure: parsing never throws; an incomplete or unreadable head is "absent, read on".

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

// How the body of a request is delimited, from Content-Length and Transfer-Encoding.
enum class BodyFraming {
    Length,   // Content-Length bytes (none without the header)
    Chunked,  // Transfer-Encoding: chunked alone
    // Refused with 400: Transfer-Encoding together with Content-Length, given twice, empty, or
    // not ending in chunked (or naming chunked twice). Where such a body ends cannot be known.
    Invalid,
    // Refused with 501: another transfer coding before the final chunked ("gzip, chunked").
    Unsupported,
};

// What a head may hold: its bytes up to the blank line that ends it, and its lines (the request
// line and the header lines). Agents send a dozen short header lines; a head beyond either bound
// is refused before any of it is stored as headers.
inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxHeadLines = 100;

// Finds where a head ends as its bytes arrive, and whether it stays within the bounds, looking
// at every byte once.
class HeadScan {
  public:
    enum class Status {
        NeedMore,  // no blank line yet, within the bounds so far
        Complete,  // the blank line is here; the head is buffer[0, headEnd())
        TooLarge,  // more than kMaxHeadBytes before the blank line, or more than kMaxHeadLines
    };

    // Looks at what the buffer holds beyond what it looked at before. Call again, with the same
    // buffer grown by newly arrived bytes, after NeedMore.
    Status scan(std::string_view buffer);
    std::size_t headEnd() const { return m_headEnd; }

  private:
    std::size_t m_scanned = 0;  // bytes looked at
    std::size_t m_lines = 0;    // lines ended by CR LF so far
    std::size_t m_headEnd = 0;
};

// The head of a request, available as soon as its blank line has arrived, before the body.
struct HTTPHead {
    std::string method;  // first token of the request line, as received
    std::string path;    // second token up to its query, the first non-empty piece at "?"
    std::map<std::string, std::string> headers;  // names lower-cased; a later duplicate wins
    std::set<std::string> repeatedHeaders;       // lower-cased names that came more than once
    // Content-Length as a signed decimal; 0 when missing or not a number. May be negative: such
    // a request never completes, and the endpoint closes the connection when it sees one.
    std::int64_t contentLength = 0;
    BodyFraming framing = BodyFraming::Length;
    std::size_t bodyOffset = 0;  // where the body starts in the buffer (after CR LF CR LF)

    // Absent while the buffer holds no CR LF CR LF, or the head is beyond the bounds above, not
    // UTF-8, or its request line has fewer than two tokens.
    static std::optional<HTTPHead> parse(std::string_view buffer);
};

struct HTTPRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::set<std::string> repeatedHeaders;
    std::string body;  // Content-Length bytes, or the decoded chunks; bytes beyond are ignored

    // Absent means "not complete yet, read on": no full head yet (see HTTPHead::parse), fewer
    // body bytes than Content-Length, a chunked body without its end, or a negative
    // Content-Length (which no buffer completes). Also absent for what the endpoint refuses
    // from the head or the chunks alone: a head beyond the bounds, an Invalid or Unsupported
    // framing, malformed chunks.
    static std::optional<HTTPRequest> parse(std::string_view buffer);

    bool operator==(const HTTPRequest&) const = default;
};

}  // namespace velmora
