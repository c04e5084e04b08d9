#pragma once
// The HTTP API beside /mcp on the endpoint: the routes of the board (notices and cards), what a
// request's head says about them, and the answer's shape. The endpoint (mcp_server.h) decides
// from the head alone which route a request is for, whether its method is allowed and whether
// its body must be JSON; it parses the body on its own thread and hands an APIRequest to the
// APIHandler on the main thread. docs/notices.md lists the routes.
//
//   POST   /api/notify          post a notice (its name in the body, or one is made)
//   DELETE /api/notify/NAME     dismiss the notice NAME
//   PUT    /api/cards/NAME      set the card NAME
//   DELETE /api/cards/NAME      remove the card NAME
//   GET    /api/board           the board's one JSON form
//
// Thread: any; plain values and pure functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/model/json_support.h"

namespace velmora {

enum class APIRoute { Notify, Notice, Card, Board };

// What the head of a request to a path under /api/ decides.
struct APIMatch {
    enum class Kind {
        NotAPI,            // not under /api/: not for the API
        Found,             // a route, with an allowed method
        NotFound,          // under /api/, but no route has this path: 404
        MethodNotAllowed,  // a route, but not this method: 405 with `allow`
        BadPath,           // a name not percent-encoded right, or "." or "..": 400
    };
    Kind kind = Kind::NotAPI;
    APIRoute route = APIRoute::Board;
    // The name in the path, percent-decoded (Notice, Card); checked by the handler, which
    // refuses it with the board's sentence.
    std::string name;
    std::string allow;       // MethodNotAllowed: the methods the path takes ("PUT, DELETE")
    bool takesBody = false;  // POST and PUT: the body must be JSON, with a JSON content type
};

// `path` as the request line has it (without the query), `method` exactly as sent.
APIMatch matchAPIRoute(std::string_view method, std::string_view path);

// Percent-decoding of one path segment, once: absent when an escape is not two hexadecimal
// digits. Decoded slashes are kept (the name's check refuses them), so "a%2Fb" is one segment
// and "a%252Fb" the name "a%2Fb", which the check refuses too.
std::optional<std::string> percentDecoded(std::string_view segment);

// One request for the API, as the main thread gets it.
struct APIRequest {
    APIRoute route = APIRoute::Board;
    std::string method;  // as the request line has it: "PUT", "DELETE", …
    std::string name;    // Notice, Card: from the path
    json::Json body;     // Notify, Card: the parsed body; null for the other routes
};

struct APIReply {
    std::string status;  // "200 OK"
    std::string body;    // JSON, or empty
    std::vector<std::pair<std::string, std::string>> headers{};

    bool operator==(const APIReply&) const = default;
};

// Answers one request; runs on the main thread. Empty: the owner is going away (503).
using APIHandler = std::function<APIReply(const APIRequest& request)>;

// {"error": sentence} with `field` when not empty, as the API's refusals are written.
APIReply apiError(std::string status, const std::string& sentence, const std::string& field = {});

}  // namespace velmora
