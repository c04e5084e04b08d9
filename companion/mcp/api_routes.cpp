/*
 * Sorts a request by its method and path alone, without reading the body, and builds the JSON form
 * of a refusal. matchAPIRoute tests the fixed paths first, then the two prefixes, whose remainder
 * goes to named to be split from deeper paths, checked against the method and decoded. Each
 * outcome is a plain APIMatch value, and nothing here keeps state between calls.
 */
#include "companion/mcp/api_routes.h"

#include "companion/mcp/mcp_protocol.h"

namespace velmora {
namespace {

constexpr std::string_view kNotifyPath = "/api/notify";
constexpr std::string_view kNoticePrefix = "/api/notify/";
constexpr std::string_view kCardPrefix = "/api/cards/";
constexpr std::string_view kBoardPath = "/api/board";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

APIMatch found(APIRoute route, bool takesBody, std::string name = {}) {
    APIMatch m;
    m.kind = APIMatch::Kind::Found;
    m.route = route;
    m.takesBody = takesBody;
    m.name = std::move(name);
    return m;
}

APIMatch notAllowed(APIRoute route, std::string allow) {
    APIMatch m;
    m.kind = APIMatch::Kind::MethodNotAllowed;
    m.route = route;
    m.allow = std::move(allow);
    return m;
}

APIMatch kindOnly(APIMatch::Kind kind) {
    APIMatch m;
    m.kind = kind;
    return m;
}

// The one segment after `prefix`, decoded; a further raw slash is another path (404).
APIMatch named(std::string_view method, std::string_view segment, APIRoute route) {
    // Looks at the raw text, before decoding, so "a/b" is NotFound whatever the method, while
    // "a%2Fb" stays one segment.
    if (segment.find('/') != std::string_view::npos)
        return kindOnly(APIMatch::Kind::NotFound);
    const bool card = route == APIRoute::Card;
    if (method == "DELETE" || (card && method == "PUT")) {
        // Decoding waits until the method is accepted, so a GET with a broken escape answers
        // MethodNotAllowed, not BadPath. An empty segment decodes to an empty name and is still
        // Found.
        auto name = percentDecoded(segment);
        // "." and ".." (written or encoded) are where clients and proxies rewrite the path
        // before it arrives, so no request could name them reliably: refused as a path.
        if (!name || *name == "." || *name == "..")
            return kindOnly(APIMatch::Kind::BadPath);
        return found(route, method == "PUT", std::move(*name));
    }
    return notAllowed(route, card ? "PUT, DELETE" : "DELETE");
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Both digits must lie inside the segment: "%4" has size 2, and 0 + 2 >= 2 refuses it
        // before the reads below.
        if (i + 2 >= segment.size())
            return std::nullopt;
        const int high = hexValue(segment[i + 1]);
        const int low = hexValue(segment[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the byte "A". The result is raw bytes, so "%00" puts a NUL
        // in the string and UTF-8 is not checked.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

APIMatch matchAPIRoute(std::string_view method, std::string_view path) {
    // The slash in the prefix keeps "/apis" out of the API; "/api" itself belongs to it and ends
    // as NotFound.
    if (path != "/api" && !path.starts_with("/api/"))
        return kindOnly(APIMatch::Kind::NotAPI);
    if (path == kNotifyPath)
        return method == "POST" ? found(APIRoute::Notify, true)
                                : notAllowed(APIRoute::Notify, "POST");
    if (path == kBoardPath)
        return method == "GET" ? found(APIRoute::Board, false) : notAllowed(APIRoute::Board, "GET");
    if (path.starts_with(kNoticePrefix))
        return named(method, path.substr(kNoticePrefix.size()), APIRoute::Notice);
    if (path.starts_with(kCardPrefix))
        return named(method, path.substr(kCardPrefix.size()), APIRoute::Card);
    return kindOnly(APIMatch::Kind::NotFound);
}

APIReply apiError(std::string status, const std::string& sentence, const std::string& field) {
    json::Json body = {{"error", sentence}};
    if (!field.empty())
        body["field"] = field;
    return {std::move(status), serialize(body)};
}

}  // namespace velmora
