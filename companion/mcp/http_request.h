#pragma once
// One HTTP/1.1 request as the MCP endpoint reads it from a connection: the request line's
// method and path, the headers and exactly Content-Length bytes of body. Only what the endpoint
// needs is understood; the protocol version token, chunked bodies and continuation lines are not.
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

// The head of a request, available as soon as its blank line has arrived, before the body.
struct HTTPHead {
    std::string method;  // first token of the request line, as received
    std::string path;    // second token up to its query, the first non-empty piece at "?"
    std::map<std::string, std::string> headers;  // names lower-cased; a later duplicate wins
    std::set<std::string> repeatedHeaders;       // lower-cased names that came more than once
    // Content-Length as a signed decimal; 0 when missing or not a number. May be negative: such
    // a request never completes, and the endpoint closes the connection when it sees one.
    std::int64_t contentLength = 0;
    std::size_t bodyOffset = 0;  // where the body starts in the buffer (after CR LF CR LF)

    // Absent while the buffer holds no CR LF CR LF, or the head is not UTF-8, or the request
    // line has fewer than two tokens.
    static std::optional<HTTPHead> parse(std::string_view buffer);
};

struct HTTPRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::set<std::string> repeatedHeaders;
    std::string body;  // exactly Content-Length bytes; bytes beyond it are ignored

    // Absent means "not complete yet, read on": no full head yet (see HTTPHead::parse), fewer
    // body bytes than Content-Length, or a negative Content-Length (which no buffer completes).
    static std::optional<HTTPRequest> parse(std::string_view buffer);

    bool operator==(const HTTPRequest&) const = default;
};

}  // namespace velmora
