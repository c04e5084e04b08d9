#include "companion/mcp/mcp_protocol.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "kit/model/json_support.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

const Json& emptyObject() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

Json resultResponse(const Json& id, Json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json initializeResult(const Json& params) {
    const auto version = params.find("protocolVersion");
    Json result;
    result["protocolVersion"] = version != params.end() && version->is_string()
                                    ? *version
                                    : Json(std::string(kDefaultProtocolVersion));
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", "velmora"}, {"title", "Velmora"}, {"version", "0.1.0"}};
    result["instructions"] = std::string(kServerInstructions);
    return result;
}

Json toolResult(const Json& id, MCPToolResult r);

Json callTool(const Json& id, const Json& params, const ToolHandler& handler) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        return errorResponse(id, kInvalidParams, "Missing tool name");
    const auto arguments = params.find("arguments");
    const Json& args =
        arguments != params.end() && arguments->is_object() ? *arguments : emptyObject();
    if (!handler)
        return toolResult(id, MCPToolResult::error(std::string(kShuttingDownText)));
    // The handler is the owner's code, run inside a queued call: an exception must not escape
    // into the event loop. It is a server fault, not a tool answer.
    try {
        return toolResult(id, handler(name->get_ref<const std::string&>(), args));
    } catch (const std::exception&) {
        return errorResponse(id, kInternalError, "Internal error");
    }
}

Json toolResult(const Json& id, MCPToolResult r) {
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", std::move(r.text)}});
    return resultResponse(id, {{"content", std::move(content)}, {"isError", r.isError}});
}

}  // namespace

const std::string_view kServerInstructions =
    "Velmora is a dot-matrix desk display on the user's phone or tablet. It shows the time and "
    "the task the user is working on. Use these tools to read and change the user's tasks, "
    "choose which task is on the display, and scroll short messages across it. Keep display "
    "messages short. You can also put a picture on it (set_wallpaper): it's shown pixelated, one "
    "colour per dot, so bold shapes, logos, pixel art and high-contrast images read best. Without "
    "a picture, picture mode shows a moving scene drawn in dots (set_scene: rain, stars, lava, "
    "fire or drive, a car on a winding road at sunset), which can also run dimly behind the "
    "clock. There's a focus timer too (start_focus): a countdown on the display for the current "
    "task; when it runs out the display shows TIME UP until the user marks the task done or moves "
    "on.";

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

// Long answers repeat: an agent that polls the task list gets the same text until something
// changes. The last long text escaped on this thread is kept with its literal; comparing is far
// cheaper than escaping again.
constexpr std::size_t kRememberedFrom = 16 * 1024;
constexpr std::size_t kRememberedUpTo = 1024 * 1024;

void appendString(std::string& out, const std::string& s) {
    if (s.size() < kRememberedFrom || s.size() > kRememberedUpTo) {
        escapeString(out, s);
        return;
    }
    struct Remembered {
        std::string text;
        std::string literal;
    };
    thread_local Remembered last;
    if (s != last.text) {
        last.literal.clear();
        escapeString(last.literal, s);
        last.text = s;
    }
    out += last.literal;
}

void appendValue(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first)
                    out += ',';
                first = false;
                appendString(out, key);
                out += ':';
                appendValue(out, member);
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
                appendValue(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            appendString(out, value.get_ref<const std::string&>());
            return;
        default:
            out += value.dump();
    }
}

}  // namespace

// Compact JSON, as nlohmann's dump writes it, with invalid UTF-8 replaced instead of refused.
std::string serialize(const nlohmann::json& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

Json errorResponse(const Json& id, int code, std::string message) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", code}, {"message", std::move(message)}}}};
}

std::variant<MCPReply, MCPMessages> parsePostBody(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        return MCPReply{"400 Bad Request",
                        serialize(errorResponse(nullptr, kParseError, "Parse error"))};
    if (parsed->is_array() && parsed->size() > kMaxBatchMessages)
        return MCPReply{
            "400 Bad Request",
            serialize(errorResponse(
                nullptr, kInvalidRequest,
                "Batch too large: at most " + std::to_string(kMaxBatchMessages) + " messages"))};
    MCPMessages out;
    if (parsed->is_object()) {
        out.messages.push_back(std::move(*parsed));
        return out;
    }
    out.batch = true;
    for (auto& element : *parsed) {
        if (!element.is_object())
            return MCPReply{"400 Bad Request", {}};
        out.messages.push_back(std::move(element));
    }
    return out;
}

MCPReply answerMessages(const MCPMessages& messages, const MCPTools& tools) {
    Json responses = Json::array();
    for (const auto& message : messages.messages) {
        if (auto response = handleMessage(message, tools))
            responses.push_back(std::move(*response));
    }
    if (responses.empty())
        return {"202 Accepted", {}};
    return {"200 OK", serialize(messages.batch ? responses : responses.front())};
}

std::optional<Json> handleMessage(const Json& message, const MCPTools& tools) {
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
        return resultResponse(*id, {{"tools", tools.catalogue}});
    if (name == "tools/call")
        return callTool(*id, params, tools.call);
    return errorResponse(*id, kMethodNotFound, "Method not found: " + name);
}

}  // namespace velmora
