#pragma once
// The MCP layer of the endpoint: JSON-RPC 2.0 over the body of one POST, in the shape the Model
// Context Protocol expects of a tools-only, stateless server. Nothing is kept between requests:
// every POST stands alone, no session header is issued. Two eras share the endpoint:
// - the handshake era (2024-11-05 … 2025-11-25): initialize, ping, tools/list and tools/call;
//   initialize settles on a version served, the MCP-Protocol-Version header must name one;
// - the per-request era (2026-07-28): a request whose params._meta names its protocol version
//   (kVersionMetaKey) is served by its rules: server/discover, tools/list and tools/call only,
//   "resultType" and the server identity on every result, the Mcp-Method / Mcp-Name headers
//   checked against the body, refusals with an HTTP status of their own.
//
// A POST is handled in two steps so that the heavy parsing stays off the main thread:
// parsePostBody (endpoint thread) turns the bytes into messages or an early reply, and
// answerMessages (main thread) runs them, calling the tool handler for tools/call. When every
// tool call of the POST has a published answer (MCPTools::published), answerFromPublished
// answers it on the endpoint thread instead, without the main thread.
//
// Thread: parsePostBody, handleMessage, errorResponse, answerMessages and answerFromPublished are
// pure functions callable from any thread; the tool handler is only ever called from
// answerMessages, which the endpoint runs on the main thread.
// Failure: nothing here throws. Unreadable bodies and unknown methods become JSON-RPC errors;
// tool failures are normal results with "isError" true.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "companion/mcp/tool_result.h"

namespace velmora {

// Runs one tool: the exact tool name from tools/call and its arguments (always a JSON object).
// An empty handler stands for an owner that is going away: every tool call then answers
// kShuttingDownText as a tool error.
using ToolHandler =
    std::function<MCPToolResult(const std::string& name, const nlohmann::json& arguments)>;

// The answer a tool would give now, when it is at hand without running the tool (a read of a state
// that has not changed since the answer was made; see ToolTable); null otherwise. Called on the
// endpoint thread, so it must be safe to call from any thread.
using PublishedAnswer =
    std::function<std::shared_ptr<const WrittenToolResult>(const std::string& name)>;

// What the endpoint serves: the catalogue tools/list returns and the handler tools/call runs. Made
// from one tool table (tool_table.h), so that both always agree. `published` may be empty: every
// call then runs on the main thread.
struct MCPTools {
    nlohmann::json catalogue = nlohmann::json::array();
    ToolHandler call;
    PublishedAnswer published;
};

// A batch of more messages is refused whole with a JSON-RPC error (400): it keeps what one POST
// can make the main thread do small. Agents send one message at a time.
inline constexpr std::size_t kMaxBatchMessages = 32;

// A body of more values (as json::ValueCounter counts them: an object's member is one) is not
// JSON to this endpoint: it gets the parse error, and no document is built. Agents send a few
// dozen values per message; 32 messages of them stay far below.
//
// What a body may become: a parsed value takes at most kBytesPerParsedValue beyond the body's
// own bytes (measured with the JSON library: an array element 16 to 32 bytes, an object member
// with a short key and an empty string 144, one whose key and string each need a block of their
// own 208), so a request of 24,000,000 bytes becomes at most 24 MB + 8,192 x 208 B = 25.7 MB,
// under 32 MB. The bound is this low for time as much as for memory: parsing, handling and
// freeing 8,192 object members takes about 2 ms, 32,768 of them about 20 ms (the tree of
// members grows slower per member), and a short request waits behind every such body before
// it. Before this bound, 24 MB of "0," made 12 million values, over 600 MB.
inline constexpr std::size_t kMaxBodyValues = 8'192;
inline constexpr std::size_t kBytesPerParsedValue = 208;

inline constexpr std::string_view kShuttingDownText = "Velmora is shutting down.";
extern const std::string_view kServerInstructions;

// The handshake era's versions, oldest first: initialize answers the one asked for when it is
// here, else the newest. An initialize that names no version is offered kDefaultProtocolVersion.
inline constexpr std::array<std::string_view, 4> kHandshakeVersions = {"2024-11-05", "2025-03-26",
                                                                       "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
// What a request without an MCP-Protocol-Version header is taken to speak.
inline constexpr std::string_view kAssumedProtocolVersion = "2025-03-26";
// The per-request era's versions (server/discover lists them).
inline constexpr std::array<std::string_view, 1> kPerRequestVersions = {"2026-07-28"};
// The reserved _meta keys of the per-request era.
inline constexpr std::string_view kVersionMetaKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kCapabilitiesMetaKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kClientInfoMetaKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";
// How long a client may keep the answer of tools/list or server/discover: both only change
// with a new build of the companion.
inline constexpr std::int64_t kListTtlMs = 3'600'000;

// JSON-RPC error codes beyond the standard ones, from the per-request era.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// What the endpoint writes back: a status such as "200 OK" and a body that may be empty. The
// written answers of tools (WrittenToolResult) are not copied into the body: `shared` holds them,
// each to be sent in its place, just before body[at] (in the order of `at`).
struct MCPReply {
    struct Shared {
        std::size_t at = 0;
        std::shared_ptr<const std::string> text;
    };
    std::string status;
    std::string body;
    std::vector<Shared> shared;

    MCPReply() = default;
    MCPReply(std::string status, std::string body, std::vector<Shared> shared = {})
        : status(std::move(status)), body(std::move(body)), shared(std::move(shared)) {}

    // The body's length with the shared pieces, and the body whole.
    std::size_t bodySize() const;
    std::string joined() const;
    bool operator==(const MCPReply& other) const {
        return status == other.status && joined() == other.joined();
    }
};

// The MCP headers of the POST (absent when not sent). `repeated`: one of them came twice.
struct MCPRequestHeaders {
    std::optional<std::string> protocolVersion;  // MCP-Protocol-Version
    std::optional<std::string> method;           // Mcp-Method
    std::optional<std::string> name;             // Mcp-Name
    bool repeated = false;
};

// Which rules answer the messages of one POST.
enum class MCPEra { Handshake, PerRequest };

// The messages of one POST, in order; `batch` when the body was a JSON array.
struct MCPMessages {
    std::vector<nlohmann::json> messages;
    bool batch = false;
    MCPEra era = MCPEra::Handshake;
};

// Step 1, endpoint thread: reads the body and decides everything the headers and the shape of
// the body decide. A body that is not JSON (or has a scalar at the top, or more than
// kMaxBodyValues values) is answered with parseErrorReply(); an array holding a non-object is
// answered 400 with no body. Version, header and envelope faults are answered here too (400, or 404
// for a method the per-request era does not have), so the main thread only ever sees messages it
// will serve.
std::variant<MCPReply, MCPMessages> parsePostBody(std::string_view body,
                                                  const MCPRequestHeaders& headers = {});

// The answer to a body that is not JSON, a scalar or beyond kMaxBodyValues: 400 with a JSON-RPC
// parse error.
MCPReply parseErrorReply();

// Step 2, main thread: each message in order through handleMessage (or, for the per-request
// era, its own rules); 202 with no body when none answers, else 200 with the one response or
// the array of responses.
MCPReply answerMessages(const MCPMessages& messages, const MCPTools& tools);

// Step 2 when the tools need not run, any thread: the reply answerMessages would give when each
// tool call of the messages has a published answer (and no other message needs the tools: only
// tools/call does), made from those answers; absent when one has none. Never calls the handler.
std::optional<MCPReply> answerFromPublished(const MCPMessages& messages, const MCPTools& tools);

// One JSON-RPC message of the handshake era; absent for notifications and responses. A message
// with an id but no string "method" is an Invalid Request (-32600).
std::optional<nlohmann::json> handleMessage(const nlohmann::json& message, const MCPTools& tools);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
nlohmann::json errorResponse(const nlohmann::json& id, int code, std::string message);

// Compact JSON; text that is not valid UTF-8 is written with U+FFFD in its place, so a reply is
// always a valid document.
std::string serialize(const nlohmann::json& value);

}  // namespace velmora
