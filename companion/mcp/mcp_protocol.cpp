#include "companion/mcp/mcp_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kit/model/base64.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
// The written answers a reply refers to (see Splice).
using Pieces = std::vector<std::shared_ptr<const std::string>>;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerError = -32000;

const Json& emptyObject() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

Json resultResponse(const Json& id, Json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

const Json& serverIdentity() {
    static const Json kIdentity = {{"name", "velmora"}, {"title", "Velmora"}, {"version", "0.1.0"}};
    return kIdentity;
}

const Json& serverCapabilities() {
    static const Json kCapabilities = {{"tools", {{"listChanged", false}}}};
    return kCapabilities;
}

bool isHandshakeVersion(std::string_view version) {
    return std::find(kHandshakeVersions.begin(), kHandshakeVersions.end(), version) !=
           kHandshakeVersions.end();
}

bool isPerRequestVersion(std::string_view version) {
    return std::find(kPerRequestVersions.begin(), kPerRequestVersions.end(), version) !=
           kPerRequestVersions.end();
}

std::string joinedVersions(const auto& versions) {
    std::string out;
    for (const auto version : versions)
        out += (out.empty() ? "" : ", ") + std::string(version);
    return out;
}

Json initializeResult(const Json& params) {
    const auto version = params.find("protocolVersion");
    Json result;
    // A version we do not speak is never echoed: the client then sees the newest we do, and
    // decides itself whether it can go on.
    if (version == params.end() || !version->is_string())
        result["protocolVersion"] = std::string(kDefaultProtocolVersion);
    else if (isHandshakeVersion(version->get_ref<const std::string&>()))
        result["protocolVersion"] = *version;
    else
        result["protocolVersion"] = std::string(kHandshakeVersions.back());
    result["capabilities"] = serverCapabilities();
    result["serverInfo"] = serverIdentity();
    result["instructions"] = std::string(kServerInstructions);
    return result;
}

// A placeholder for a written piece: it is sent where the placeholder stands.
Json placeholder(Pieces& pieces, std::shared_ptr<const std::string> piece) {
    pieces.push_back(std::move(piece));
    return Json::binary({}, pieces.size() - 1);
}

// The result object of a tool call: one text content, the error flag, and the structured
// answer where the tool gives one. A written answer goes in as placeholders for its pieces
// when the reply is written with `pieces`, and is copied in otherwise.
Json toolResult(MCPToolResult r, Pieces* pieces) {
    if (const auto& w = r.written) {
        if (!pieces)
            return toolResult(MCPToolResult(w->text, false, w->structured), nullptr);
        Json result = {{"content", placeholder(*pieces, {w, &w->contentJson})}, {"isError", false}};
        if (!w->structuredJson.empty())
            result["structuredContent"] = placeholder(*pieces, {w, &w->structuredJson});
        return result;
    }
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", std::move(r.text)}});
    Json result = {{"content", std::move(content)}, {"isError", r.isError}};
    if (!r.structured.is_null())
        result["structuredContent"] = std::move(r.structured);
    return result;
}

// A tool call, shared by both eras: the result object, or (`error` not null) the error
// response to send instead because the call could not be made.
struct ToolCall {
    Json result;
    Json error;
};

ToolCall runTool(const Json& id, const Json& params, const ToolHandler& handler, Pieces* pieces) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        return {nullptr, errorResponse(id, kInvalidParams, "Missing tool name")};
    const auto arguments = params.find("arguments");
    const Json& args =
        arguments != params.end() && arguments->is_object() ? *arguments : emptyObject();
    if (!handler)
        return {toolResult(MCPToolResult::error(std::string(kShuttingDownText)), pieces), nullptr};
    // The handler is the owner's code, run inside a queued call: an exception must not escape
    // into the event loop. It is a server fault, not a tool answer.
    try {
        return {toolResult(handler(name->get_ref<const std::string&>(), args), pieces), nullptr};
    } catch (const std::exception&) {
        return {nullptr, errorResponse(id, kInternalError, "Internal error")};
    }
}

Json callTool(const Json& id, const Json& params, const ToolHandler& handler, Pieces* pieces) {
    ToolCall call = runTool(id, params, handler, pieces);
    if (!call.error.is_null())
        return std::move(call.error);
    return resultResponse(id, std::move(call.result));
}

// ---- the per-request era

// A result of the per-request era: marked complete and signed with the server's identity.
Json perRequestResult(const Json& id, Json result) {
    result["resultType"] = "complete";
    result["_meta"] = {{std::string(kServerInfoMetaKey), serverIdentity()}};
    return resultResponse(id, std::move(result));
}

Json discoverResult() {
    Json versions = Json::array();
    for (const auto version : kPerRequestVersions)
        versions.push_back(std::string(version));
    return {{"supportedVersions", std::move(versions)},
            {"capabilities", serverCapabilities()},
            {"instructions", std::string(kServerInstructions)},
            {"ttlMs", kListTtlMs},
            {"cacheScope", "public"}};
}

// The methods the per-request era serves; anything else is 404 with -32601.
bool servedPerRequest(std::string_view method) {
    return method == "server/discover" || method == "tools/list" || method == "tools/call";
}

std::optional<Json> handlePerRequest(const Json& message, const Json& catalogue,
                                     const ToolHandler& call, Pieces* pieces) {
    const auto id = message.find("id");
    if (id == message.end())
        return std::nullopt;  // a notification: nothing to answer
    const auto& method = message.at("method").get_ref<const std::string&>();
    const auto paramsIt = message.find("params");
    const Json& params =
        paramsIt != message.end() && paramsIt->is_object() ? *paramsIt : emptyObject();
    if (method == "server/discover")
        return perRequestResult(*id, discoverResult());
    if (method == "tools/list")
        return perRequestResult(
            *id, {{"tools", catalogue}, {"ttlMs", kListTtlMs}, {"cacheScope", "public"}});
    // Only served methods get this far (parsePostBody refused the others): tools/call.
    ToolCall done = runTool(*id, params, call, pieces);
    if (!done.error.is_null())
        return std::move(done.error);
    return perRequestResult(*id, std::move(done.result));
}

}  // namespace

const std::string_view kServerInstructions =
    "Velmora is a dot-matrix desk display: a panel of coloured dots that stands on the user's "
    "desk. It shows the time and the task the user is working on. Use these tools to read and "
    "change the user's tasks, choose which task is on the display, and scroll short messages "
    "across it. Keep display messages short. You can also put a picture on it (set_wallpaper): "
    "it's shown pixelated, one colour per dot, so bold shapes, logos, pixel art and high-contrast "
    "images read best. Without a picture, picture mode shows a moving scene drawn in dots "
    "(set_scene: rain, stars, lava, fire or drive, a car on a winding road at sunset), which can "
    "also run dimly behind the clock. There's a focus timer too (start_focus): a countdown on the "
    "display for the current task; when it runs out the display shows TIME UP until the user marks "
    "the task done or moves on.";

namespace {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte of 0x80 or more), or 0.
std::size_t utf8SequenceLength(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    const unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// A JSON string literal. Runs of bytes that need no escaping are copied whole, which matters for
// long tool answers (a list of a thousand tasks); a byte that is not valid UTF-8 becomes U+FFFD.
void escapeString(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight plain bytes at a time: most of a long answer needs no escaping.
        if (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (json::isPlainStringWord(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceLength(s, i);
            if (n) {
                out.append(s, i, n);
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        } else {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
            }
            ++i;
        }
        run = i;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

// Where the pieces of written tool answers go while a reply is written: a binary value in the
// document is a placeholder whose subtype is the piece's index in `pieces`; the piece is
// recorded in `into` at its place in the body instead of being copied.
struct Splice {
    const std::vector<std::shared_ptr<const std::string>>& pieces;
    std::vector<MCPReply::Shared>& into;
};

void appendValue(std::string& out, const Json& value, const Splice* splice) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first)
                    out += ',';
                first = false;
                escapeString(out, key);
                out += ':';
                appendValue(out, member, splice);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out += ',';
                first = false;
                appendValue(out, element, splice);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            escapeString(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::binary:
            if (splice && value.get_binary().has_subtype() &&
                value.get_binary().subtype() < splice->pieces.size()) {
                splice->into.push_back(
                    {out.size(),
                     splice->pieces[static_cast<std::size_t>(value.get_binary().subtype())]});
                return;
            }
            out += value.dump();
            return;
        default:
            out += value.dump();
    }
}

}  // namespace

// Compact JSON, as nlohmann's dump writes it, with invalid UTF-8 replaced instead of refused.
std::string serialize(const nlohmann::json& value) {
    std::string out;
    appendValue(out, value, nullptr);
    return out;
}

std::size_t MCPReply::bodySize() const {
    std::size_t size = body.size();
    for (const auto& piece : shared)
        size += piece.text->size();
    return size;
}

std::string MCPReply::joined() const {
    if (shared.empty())
        return body;
    std::string out;
    out.reserve(bodySize());
    std::size_t from = 0;
    for (const auto& piece : shared) {
        out.append(body, from, piece.at - from);
        out += *piece.text;
        from = piece.at;
    }
    out.append(body, from, std::string::npos);
    return out;
}

std::shared_ptr<const WrittenToolResult> WrittenToolResult::make(std::string text,
                                                                 nlohmann::json structured) {
    auto out = std::make_shared<WrittenToolResult>();
    // The same document toolResult() makes, so that both write the same bytes.
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", text}});
    out->contentJson = serialize(content);
    if (!structured.is_null())
        out->structuredJson = serialize(structured);
    out->text = std::move(text);
    out->structured = std::move(structured);
    return out;
}

Json errorResponse(const Json& id, int code, std::string message) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", code}, {"message", std::move(message)}}}};
}

namespace {

MCPReply refusal(std::string status, const Json& id, int code, std::string message,
                 Json data = nullptr) {
    Json response = errorResponse(id, code, std::move(message));
    if (!data.is_null())
        response["error"]["data"] = std::move(data);
    return {std::move(status), serialize(response)};
}

const Json* metaOf(const Json& message) {
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object())
        return nullptr;
    const auto meta = params->find("_meta");
    return meta == params->end() ? nullptr : &*meta;
}

// Whether the message claims the per-request era: its _meta holds the version key.
bool claimsPerRequest(const Json& message) {
    const Json* meta = metaOf(message);
    return meta && meta->is_object() && meta->contains(kVersionMetaKey);
}

Json idOf(const Json& message) {
    const auto id = message.find("id");
    return id != message.end() ? *id : Json(nullptr);
}

// Mcp-Name values outside plain printable ASCII travel as "=?base64?<utf-8 as base64>?=".
std::optional<std::string> decodedHeaderValue(std::string_view value) {
    constexpr std::string_view kPrefix = "=?base64?", kSuffix = "?=";
    if (!value.starts_with(kPrefix) || !value.ends_with(kSuffix) ||
        value.size() < kPrefix.size() + kSuffix.size())
        return std::string(value);
    const auto bytes = base64::decode(
        value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size()));
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The checks of the per-request era for one message (never part of a batch), in the order the
// era's transport gives them: the envelope, the headers against the body, the version, the
// headers that must be there, the method.
std::optional<MCPReply> perRequestRefusal(const Json& message, const MCPRequestHeaders& headers) {
    const Json id = idOf(message);
    const bool request = message.contains("id");
    const auto methodIt = message.find("method");
    if (methodIt == message.end() || !methodIt->is_string())
        return refusal("400 Bad Request", id, kInvalidRequest, "Invalid Request");
    const auto& method = methodIt->get_ref<const std::string&>();
    const Json& meta = *metaOf(message);
    const Json& version = meta.at(kVersionMetaKey);
    if (!version.is_string())
        return refusal("400 Bad Request", id, kInvalidParams,
                       "Invalid _meta: " + std::string(kVersionMetaKey) + " must be a string");
    const auto& claimed = version.get_ref<const std::string&>();
    if (request) {
        const auto capabilities = meta.find(kCapabilitiesMetaKey);
        if (capabilities == meta.end() || !capabilities->is_object())
            return refusal(
                "400 Bad Request", id, kInvalidParams,
                "Invalid _meta: " + std::string(kCapabilitiesMetaKey) + " must be an object");
        const auto info = meta.find(kClientInfoMetaKey);
        if (info != meta.end() &&
            !(info->is_object() && info->contains("name") && info->at("name").is_string() &&
              info->contains("version") && info->at("version").is_string()))
            return refusal("400 Bad Request", id, kInvalidParams,
                           "Invalid _meta: " + std::string(kClientInfoMetaKey) +
                               " must name the client and its version");
    }
    if (headers.repeated)
        return refusal("400 Bad Request", id, kHeaderMismatch,
                       "Header mismatch: an MCP header was given more than once");
    if (headers.protocolVersion && *headers.protocolVersion != claimed)
        return refusal("400 Bad Request", id, kHeaderMismatch,
                       "Header mismatch: MCP-Protocol-Version names " + *headers.protocolVersion +
                           " but the request names " + claimed);
    if (headers.method && *headers.method != method)
        return refusal("400 Bad Request", id, kHeaderMismatch,
                       "Header mismatch: Mcp-Method names " + *headers.method +
                           " but the request is " + method);
    if (!isPerRequestVersion(claimed)) {
        Json supported = Json::array();
        for (const auto served : kPerRequestVersions)
            supported.push_back(std::string(served));
        return refusal("400 Bad Request", id, kUnsupportedProtocolVersion,
                       "Unsupported protocol version: " + claimed +
                           " (supported: " + joinedVersions(kPerRequestVersions) + ")",
                       {{"supported", std::move(supported)}, {"requested", claimed}});
    }
    if (!request)
        return std::nullopt;
    if (!headers.protocolVersion)
        return refusal("400 Bad Request", id, kHeaderMismatch,
                       "Header mismatch: the MCP-Protocol-Version header is missing");
    if (!headers.method)
        return refusal("400 Bad Request", id, kHeaderMismatch,
                       "Header mismatch: the Mcp-Method header is missing");
    if (method == "tools/call") {
        const Json& params = message.at("params");
        const auto name = params.find("name");
        if (name != params.end() && name->is_string()) {
            const auto& bodyName = name->get_ref<const std::string&>();
            if (!headers.name)
                return refusal("400 Bad Request", id, kHeaderMismatch,
                               "Header mismatch: the Mcp-Name header is missing");
            const auto decoded = decodedHeaderValue(*headers.name);
            if (!decoded)
                return refusal("400 Bad Request", id, kHeaderMismatch,
                               "Header mismatch: Mcp-Name is not valid base64");
            if (*decoded != bodyName)
                return refusal("400 Bad Request", id, kHeaderMismatch,
                               "Header mismatch: Mcp-Name names " + *decoded +
                                   " but the request calls " + bodyName);
        }
    }
    if (!servedPerRequest(method))
        return refusal("404 Not Found", id, kMethodNotFound, "Method not found: " + method);
    return std::nullopt;
}

// The checks of the handshake era, from the headers: the version they name must be one served
// (an initialize, which settles the version, is not held to it); a batch only where the version
// still has batches (up to 2025-03-26).
std::optional<MCPReply> handshakeRefusal(const MCPMessages& messages,
                                         const MCPRequestHeaders& headers) {
    const bool initializing =
        std::any_of(messages.messages.begin(), messages.messages.end(), [](const Json& message) {
            const auto method = message.find("method");
            return method != message.end() && *method == "initialize";
        });
    if (headers.protocolVersion && !initializing) {
        const std::string& version = *headers.protocolVersion;
        if (headers.repeated || !isHandshakeVersion(version))
            return refusal("400 Bad Request", nullptr, kServerError,
                           "Bad Request: Unsupported protocol version: " + version +
                               " (supported versions: " + joinedVersions(kHandshakeVersions) + ")");
    }
    if (messages.batch) {
        const std::string version = headers.protocolVersion ? *headers.protocolVersion
                                                            : std::string(kAssumedProtocolVersion);
        if (version > "2025-03-26")
            return refusal("400 Bad Request", nullptr, kInvalidRequest,
                           "Invalid Request: protocol version " + version + " has no batches");
    }
    return std::nullopt;
}

}  // namespace

MCPReply parseErrorReply() {
    return MCPReply{"400 Bad Request",
                    serialize(errorResponse(nullptr, kParseError, "Parse error"))};
}

std::variant<MCPReply, MCPMessages> parsePostBody(std::string_view body,
                                                  const MCPRequestHeaders& headers) {
    auto parsed = json::parse(body, kMaxBodyValues);
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        return parseErrorReply();
    if (parsed->is_array() && parsed->size() > kMaxBatchMessages)
        return MCPReply{
            "400 Bad Request",
            serialize(errorResponse(
                nullptr, kInvalidRequest,
                "Batch too large: at most " + std::to_string(kMaxBatchMessages) + " messages"))};
    MCPMessages out;
    if (parsed->is_object()) {
        out.messages.push_back(std::move(*parsed));
    } else {
        out.batch = true;
        for (auto& element : *parsed) {
            if (!element.is_object())
                return MCPReply{"400 Bad Request", {}};
            out.messages.push_back(std::move(element));
        }
    }

    const bool headerNamesPerRequest =
        headers.protocolVersion && isPerRequestVersion(*headers.protocolVersion);
    if (out.batch) {
        // The per-request era has no batches: a message of it cannot hide in one.
        if (std::any_of(out.messages.begin(), out.messages.end(), claimsPerRequest) ||
            headerNamesPerRequest)
            return refusal("400 Bad Request", nullptr, kInvalidRequest,
                           "Invalid Request: a batch cannot hold a request of protocol version " +
                               std::string(kPerRequestVersions.front()));
    } else {
        const Json& message = out.messages.front();
        const Json* meta = metaOf(message);
        if (meta && !meta->is_object() && (message.contains("id") || headerNamesPerRequest))
            return refusal(headerNamesPerRequest ? "400 Bad Request" : "200 OK", idOf(message),
                           kInvalidParams, "Invalid params: _meta must be an object");
        if (claimsPerRequest(message)) {
            if (auto refused = perRequestRefusal(message, headers))
                return *refused;
            out.era = MCPEra::PerRequest;
            return out;
        }
        if (headerNamesPerRequest) {
            const auto method = message.find("method");
            if (method != message.end() && *method == "initialize")
                return refusal("400 Bad Request", idOf(message), kHeaderMismatch,
                               "Header mismatch: initialize belongs to the handshake, but "
                               "MCP-Protocol-Version names " +
                                   *headers.protocolVersion);
            return refusal("400 Bad Request", idOf(message), kInvalidParams,
                           "Invalid params: MCP-Protocol-Version names " +
                               *headers.protocolVersion + " but the request's _meta names no " +
                               "protocol version (" + std::string(kVersionMetaKey) + ")");
        }
    }
    if (auto refused = handshakeRefusal(out, headers))
        return *refused;
    return out;
}

namespace {

std::optional<Json> handshakeMessage(const Json& message, const Json& catalogue,
                                     const ToolHandler& call, Pieces* pieces);

MCPReply answerWith(const MCPMessages& messages, const Json& catalogue, const ToolHandler& call) {
    Json responses = Json::array();
    Pieces pieces;
    for (const auto& message : messages.messages) {
        auto response = messages.era == MCPEra::PerRequest
                            ? handlePerRequest(message, catalogue, call, &pieces)
                            : handshakeMessage(message, catalogue, call, &pieces);
        if (response)
            responses.push_back(std::move(*response));
    }
    if (responses.empty())
        return {"202 Accepted", {}, {}};
    MCPReply reply{"200 OK", {}, {}};
    const Splice splice{pieces, reply.shared};
    appendValue(reply.body, messages.batch ? responses : responses.front(), &splice);
    return reply;
}

}  // namespace

MCPReply answerMessages(const MCPMessages& messages, const MCPTools& tools) {
    return answerWith(messages, tools.catalogue, tools.call);
}

std::optional<MCPReply> answerFromPublished(const MCPMessages& messages, const MCPTools& tools) {
    if (!tools.published)
        return std::nullopt;
    // Every tool call's answer is taken first: one that is not at hand sends the whole POST to
    // the main thread, and the answers taken cannot change while the reply is made.
    std::vector<std::pair<std::string, std::shared_ptr<const WrittenToolResult>>> answers;
    for (const auto& message : messages.messages) {
        const auto method = message.find("method");
        if (method == message.end() || *method != "tools/call")
            continue;
        const auto params = message.find("params");
        if (params == message.end() || !params->is_object())
            continue;
        const auto name = params->find("name");
        if (name == params->end() || !name->is_string())
            continue;
        const auto& tool = name->get_ref<const std::string&>();
        auto answer = tools.published(tool);
        if (!answer)
            return std::nullopt;
        answers.emplace_back(tool, std::move(answer));
    }
    const ToolHandler fromAnswers = [&answers](const std::string& name, const Json&) {
        for (const auto& [tool, answer] : answers)
            if (tool == name)
                return MCPToolResult(answer);
        // Not reached: every call's name was looked up above.
        return MCPToolResult::error("Unknown tool " + name + ".");
    };
    return answerWith(messages, tools.catalogue, fromAnswers);
}

std::optional<Json> handleMessage(const Json& message, const MCPTools& tools) {
    return handshakeMessage(message, tools.catalogue, tools.call, nullptr);
}

namespace {

std::optional<Json> handshakeMessage(const Json& message, const Json& catalogue,
                                     const ToolHandler& call, Pieces* pieces) {
    if (!message.is_object())
        return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end())
        return std::nullopt;
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        // A response to a request of ours (we send none) is ignored; anything else with an id
        // and no method name is an invalid request.
        if (method == message.end() && (message.contains("result") || message.contains("error")))
            return std::nullopt;
        return errorResponse(*id, kInvalidRequest, "Invalid Request");
    }
    const auto paramsIt = message.find("params");
    const Json& params =
        paramsIt != message.end() && paramsIt->is_object() ? *paramsIt : emptyObject();

    const auto& name = method->get_ref<const std::string&>();
    if (name == "initialize")
        return resultResponse(*id, initializeResult(params));
    if (name == "ping")
        return resultResponse(*id, Json::object());
    if (name == "tools/list")
        return resultResponse(*id, {{"tools", catalogue}});
    if (name == "tools/call")
        return callTool(*id, params, call, pieces);
    return errorResponse(*id, kMethodNotFound, "Method not found: " + name);
}

}  // namespace

}  // namespace velmora
