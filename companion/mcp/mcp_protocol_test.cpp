#include "companion/mcp/mcp_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kit/model/json_support.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// Records the calls it gets and answers with a fixed result.
struct RecordingHandler {
    struct Call {
        std::string name;
        Json arguments;
    };
    std::vector<Call> calls;
    MCPToolResult answer = MCPToolResult::ok("done");

    ToolHandler handler() {
        return [this](const std::string& name, const Json& arguments) {
            calls.push_back({name, arguments});
            return answer;
        };
    }
};

const Json kCatalogue = Json::array({{{"name", "x"}, {"description", "A tool."}}});

MCPReply post(std::string_view body, const ToolHandler& handler,
              const MCPRequestHeaders& headers = {}) {
    auto parsed = parsePostBody(body, headers);
    if (auto* reply = std::get_if<MCPReply>(&parsed))
        return *reply;
    return answerMessages(std::get<MCPMessages>(parsed), MCPTools{kCatalogue, handler, {}});
}

Json bodyOf(const MCPReply& reply) {
    return Json::parse(reply.joined());
}

TEST(MCPProtocol, InitializeAnswersTheServedVersionAskedForAndDescribesTheServer) {
    RecordingHandler tools;
    const auto reply = post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
        tools.handler());
    EXPECT_EQ(reply.status, "200 OK");
    const Json expected = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"result",
         {{"protocolVersion", "2024-11-05"},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "velmora"}, {"title", "Velmora"}, {"version", "0.1.0"}}},
          {"instructions",
           "Velmora is a dot-matrix desk display: a panel of coloured dots that stands on the "
           "user's desk. It shows the time and the task the user is working on. Use these tools to "
           "read and change the user's tasks, choose which task is on the display, and scroll "
           "short messages across it. Keep display messages short. You can also put a picture on "
           "it (set_wallpaper): it's shown pixelated, one colour per dot, so bold shapes, logos, "
           "pixel art and high-contrast images read best. Without a picture, picture mode shows a "
           "moving scene drawn in dots (set_scene: rain, stars, lava, fire or drive, a car on a "
           "winding road at sunset), which can also run dimly behind the clock. There's a focus "
           "timer too (start_focus): a countdown on the display for the current task; when it runs "
           "out the display shows TIME UP until the user marks the task done or moves on."}}}};
    EXPECT_EQ(bodyOf(reply), expected);
}

TEST(MCPProtocol, InitializeOffersTheDefaultVersionWhenNoneIsNamed) {
    for (const char* body : {R"({"id":1,"method":"initialize"})",
                             R"({"id":1,"method":"initialize","params":{"protocolVersion":5}})",
                             R"({"id":1,"method":"initialize","params":[1]})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(bodyOf(post(body, {}))["result"]["protocolVersion"], "2025-06-18");
    }
}

// The version rules of the handshake era, and where the per-request era takes over: what the
// body asks for, what the MCP-Protocol-Version header says, and which method, against the
// status, the error code (0: a result) and the version settled on.
TEST(MCPProtocol, VersionRulesTable) {
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<std::string> header;
        std::string_view status;
        int code;
        std::string_view version;  // initialize's answer, where it is one
    };
    const auto initialize = [](std::string_view version) {
        return R"({"id":1,"method":"initialize","params":{"protocolVersion":")" +
               std::string(version) + R"("}})";
    };
    const std::string list = R"({"id":1,"method":"tools/list"})";
    const std::string batch = R"([{"id":1,"method":"ping"},{"id":2,"method":"tools/list"}])";
    const std::string discover = R"({"id":1,"method":"server/discover"})";
    const std::vector<Case> cases = {
        {"each served version is answered as asked",
         initialize("2024-11-05"),
         {},
         "200 OK",
         0,
         "2024-11-05"},
        {"2025-03-26", initialize("2025-03-26"), {}, "200 OK", 0, "2025-03-26"},
        {"2025-06-18", initialize("2025-06-18"), {}, "200 OK", 0, "2025-06-18"},
        {"2025-11-25", initialize("2025-11-25"), {}, "200 OK", 0, "2025-11-25"},
        {"a future version gets the newest served",
         initialize("2099-01-01"),
         {},
         "200 OK",
         0,
         "2025-11-25"},
        {"so does a string that is no version",
         initialize("not-a-version"),
         {},
         "200 OK",
         0,
         "2025-11-25"},
        {"initialize asks for the per-request era's version: it has no handshake",
         initialize("2026-07-28"),
         {},
         "200 OK",
         0,
         "2025-11-25"},
        {"initialize is not held to the header it settles", initialize("2025-06-18"), "1999-01-01",
         "200 OK", 0, "2025-06-18"},
        {"initialize with the per-request era's header", initialize("2025-06-18"), "2026-07-28",
         "400 Bad Request", kHeaderMismatch, ""},
        {"a served header", list, "2025-06-18", "200 OK", 0, ""},
        {"no header", list, {}, "200 OK", 0, ""},
        {"a header not served", list, "1999-01-01", "400 Bad Request", -32000, ""},
        {"a header that is no version", list, "latest", "400 Bad Request", -32000, ""},
        {"a header from the future", list, "2099-01-01", "400 Bad Request", -32000, ""},
        {"the per-request era's header on a request without _meta", list, "2026-07-28",
         "400 Bad Request", -32602, ""},
        {"a batch without header: taken as 2025-03-26, which has batches",
         batch,
         {},
         "200 OK",
         0,
         ""},
        {"a batch under 2024-11-05", batch, "2024-11-05", "200 OK", 0, ""},
        {"a batch under 2025-06-18, which has none", batch, "2025-06-18", "400 Bad Request", -32600,
         ""},
        {"a batch under 2025-11-25", batch, "2025-11-25", "400 Bad Request", -32600, ""},
        {"server/discover without _meta is a handshake-era method it does not know",
         discover,
         {},
         "200 OK",
         -32601,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler tools;
        MCPRequestHeaders headers;
        headers.protocolVersion = c.header;
        const auto reply = post(c.body, tools.handler(), headers);
        EXPECT_EQ(reply.status, c.status);
        const Json body = bodyOf(reply);
        const Json& first = body.is_array() ? body.at(0) : body;
        if (c.code == 0) {
            EXPECT_TRUE(first.contains("result")) << body;
        } else {
            EXPECT_EQ(first["error"]["code"], c.code) << body;
        }
        if (!c.version.empty()) {
            EXPECT_EQ(first["result"]["protocolVersion"], c.version);
        }
    }
}

TEST(MCPProtocol, EchoesIdsUnchanged) {
    for (const char* id : {"null", "7", "\"abc\"", "-3", "7.5", "\"\"", "0"}) {
        SCOPED_TRACE(id);
        const auto reply = post(std::string(R"({"method":"ping","id":)") + id + "}", {});
        EXPECT_EQ(reply.status, "200 OK");
        EXPECT_EQ(bodyOf(reply),
                  (Json{{"jsonrpc", "2.0"}, {"id", Json::parse(id)}, {"result", Json::object()}}));
    }
}

struct StatusCase {
    std::string_view name;
    std::string_view body;
    std::string_view status;
    std::string_view replyBody;  // exact, compact
};

const StatusCase kStatusCases[] = {
    {"only a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
     "202 Accepted", ""},
    {"an empty batch", "[]", "202 Accepted", ""},
    {"a batch of notifications", R"([{"method":"a"},{"method":"b","params":{}}])", "202 Accepted",
     ""},
    {"an id but no method", R"({"id":1})", "200 OK",
     R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
    {"a method that is not a string", R"({"id":1,"method":7})", "200 OK",
     R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
    {"a response from the client", R"({"id":1,"result":{}})", "202 Accepted", ""},
    {"a notification whose method is not a string", R"({"method":7})", "202 Accepted", ""},
    {"a batch of more than 32 messages",
     R"([{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},)"
     R"({"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},)"
     R"({"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},)"
     R"({"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},)"
     R"({"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},)"
     R"({"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},{"method":"a"},)"
     R"({"method":"a"},{"method":"a"},{"method":"a"}])",
     "400 Bad Request",
     R"({"error":{"code":-32600,"message":"Batch too large: at most 32 messages"},"id":null,"jsonrpc":"2.0"})"},
    {"not JSON", "{\"id\":1,", "400 Bad Request",
     R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
    {"empty", "", "400 Bad Request",
     R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
    {"a string at the top", R"("ping")", "400 Bad Request",
     R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
    {"a number at the top", "42", "400 Bad Request",
     R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
    {"nested deeper than any message",
     std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["),
     "400 Bad Request",
     R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
    {"a batch holding a non-object", R"([{"id":1,"method":"ping"},3])", "400 Bad Request", ""},
    {"an unknown method", R"({"id":1,"method":"resources/list"})", "200 OK",
     R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
    {"a method differing only in case", R"({"id":1,"method":"Tools/List"})", "200 OK",
     R"({"error":{"code":-32601,"message":"Method not found: Tools/List"},"id":1,"jsonrpc":"2.0"})"},
    {"tools/call without a name", R"({"id":1,"method":"tools/call","params":{"name":3}})", "200 OK",
     R"({"error":{"code":-32602,"message":"Missing tool name"},"id":1,"jsonrpc":"2.0"})"},
    {"a batch of a request and a notification",
     R"([{"id":"a","method":"ping"},{"method":"notifications/initialized"}])", "200 OK",
     R"([{"id":"a","jsonrpc":"2.0","result":{}}])"},
    {"jsonrpc is not examined", R"({"jsonrpc":"1.0","id":2,"method":"ping"})", "200 OK",
     R"({"id":2,"jsonrpc":"2.0","result":{}})"},
};

TEST(MCPProtocol, AnswersEachBodyWithItsStatus) {
    for (const auto& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c.body, {});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.replyBody);
    }
}

// A deeply nested body must be refused before anything recursive sees it.
TEST(MCPProtocol, RefusesVeryDeepNestingWithoutCrashing) {
    const std::string deep(1'000'000, '[');
    EXPECT_EQ(post(deep, {}).status, "400 Bad Request");
}

// A body of more values than any request needs is not made into a document: a ping padded to
// exactly the bound is answered, one value more is a parse error.
TEST(MCPProtocol, RefusesABodyOfTooManyValues) {
    // A ping of exactly `values` values: the top, its braces and commas, params, pad's bracket
    // and its first zero make six; each zero more adds a comma.
    const auto padded = [](std::size_t values) {
        std::string body = R"({"id":1,"method":"ping","params":{"pad":[0)";
        for (std::size_t i = 6; i < values; ++i)
            body += ",0";
        return body + "]}}";
    };
    json::ValueCounter counter;
    counter.feed(padded(kMaxBodyValues));
    ASSERT_EQ(counter.values(), kMaxBodyValues);
    EXPECT_EQ(post(padded(kMaxBodyValues), {}).body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    const auto beyond = post(padded(kMaxBodyValues + 1), {});
    EXPECT_EQ(beyond.status, "400 Bad Request");
    EXPECT_EQ(beyond.body,
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
}

TEST(MCPProtocol, BatchAnswersInOrder) {
    RecordingHandler tools;
    const auto reply = post(
        R"([{"id":1,"method":"tools/call","params":{"name":"first"}},
            {"id":2,"method":"nope"},
            {"id":3,"method":"tools/call","params":{"name":"second"}}])",
        tools.handler());
    const Json body = bodyOf(reply);
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body[0]["id"], 1);
    EXPECT_EQ(body[1]["id"], 2);
    EXPECT_EQ(body[2]["id"], 3);
    ASSERT_EQ(tools.calls.size(), 2u);
    EXPECT_EQ(tools.calls[0].name, "first");
    EXPECT_EQ(tools.calls[1].name, "second");
}

TEST(MCPProtocol, ToolsCallPassesNameAndArgumentsAndWrapsTheAnswer) {
    RecordingHandler tools;
    tools.answer = MCPToolResult::error("No task with id X.");
    const auto reply = post(
        R"({"id":9,"method":"tools/call","params":{"name":"remove_task","arguments":{"id":"X"}}})",
        tools.handler());
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(
        bodyOf(reply),
        (Json{{"jsonrpc", "2.0"},
              {"id", 9},
              {"result",
               {{"content", Json::array({{{"type", "text"}, {"text", "No task with id X."}}})},
                {"isError", true}}}}));
    ASSERT_EQ(tools.calls.size(), 1u);
    EXPECT_EQ(tools.calls[0].name, "remove_task");
    EXPECT_EQ(tools.calls[0].arguments, (Json{{"id", "X"}}));
}

TEST(MCPProtocol, ToolsCallWithArgumentsThatAreNotAnObjectGetsAnEmptyObject) {
    for (const char* arguments : {R"("text")", "[1,2]", "null", "5"}) {
        SCOPED_TRACE(arguments);
        RecordingHandler tools;
        const auto reply = post(
            std::string(
                R"({"id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":)") +
                arguments + "}}",
            tools.handler());
        EXPECT_EQ(reply.status, "200 OK");
        ASSERT_EQ(tools.calls.size(), 1u);
        EXPECT_EQ(tools.calls[0].arguments, Json::object());
    }
}

TEST(MCPProtocol, ToolsCallWithoutAHandlerSaysShuttingDown) {
    const auto reply = post(R"({"id":1,"method":"tools/call","params":{"name":"list_tasks"}})", {});
    const Json result = bodyOf(reply)["result"];
    EXPECT_EQ(result["content"][0]["text"], "Velmora is shutting down.");
    EXPECT_EQ(result["isError"], true);
}

// The handler runs inside a queued call on the event loop; an exception must not escape.
TEST(MCPProtocol, AHandlerThatThrowsGivesAnInternalError) {
    const ToolHandler throwing = [](const std::string&, const Json&) -> MCPToolResult {
        throw std::runtime_error("boom");
    };
    const auto reply = post(R"({"id":4,"method":"tools/call","params":{"name":"x"}})", throwing);
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.body,
              R"({"error":{"code":-32603,"message":"Internal error"},"id":4,"jsonrpc":"2.0"})");
}

// A tool text that is not UTF-8 would make the serialiser fail; the reply must still be JSON.
TEST(MCPProtocol, ToolTextThatIsNotUtf8StillGivesAValidReply) {
    RecordingHandler tools;
    tools.answer = MCPToolResult::ok("bad \xff byte");
    const auto reply =
        post(R"({"id":1,"method":"tools/call","params":{"name":"x"}})", tools.handler());
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(bodyOf(reply)["result"]["content"][0]["text"], "bad \xef\xbf\xbd byte");
}

TEST(MCPProtocol, ToolsListReturnsTheCatalogue) {
    const auto reply = post(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})", {});
    EXPECT_EQ(bodyOf(reply)["result"], (Json{{"tools", kCatalogue}}));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The reply writer copies plain runs of text whole; it must write exactly what the JSON library
// writes for valid text, and U+FFFD for each byte that is not UTF-8.
TEST(MCPProtocol, SerializeWritesWhatTheJsonLibraryWrites) {
    const nlohmann::json doc = {
        {"text",
         "quote \" backslash \\ tab \t line\n cr\r bell\x07 del\x7f \u00e9 \u25B6 \U0001F600 end"},
        {"numbers", {0, -1, 1.5, 1e300, 18446744073709551615ULL}},
        {"nested",
         {{"empty", nlohmann::json::object()},
          {"list", nlohmann::json::array()},
          {"null", nullptr}}},
        {"flags", {true, false}},
        {"\u00e9 key \"quoted\"", "v"},
    };
    EXPECT_EQ(serialize(doc), doc.dump());
    EXPECT_EQ(serialize(nlohmann::json(std::string("a\xff"
                                                   "b\xe2\x82"
                                                   "c\xed\xa0\x80"
                                                   "d\xf4\x90\x80\x80"))),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// Plain text is skipped eight bytes at a time: a byte that needs escaping must be caught at every
// position within such a block, next to the bytes just inside the plain range.
TEST(MCPProtocol, SerializeCatchesEscapesAtEveryPositionOfALongString) {
    const std::vector<std::string> specials = {"\"", "\\",   "\n", "\x01",     "\x1f",
                                               " ",  "\x7f", "!",  "\xc3\xa9", "\xe2\x96\xb6"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(24, 'a');
            text.insert(at, special);
            EXPECT_EQ(serialize(nlohmann::json(text)), nlohmann::json(text).dump())
                << "special " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at "
                << at;
        }
    }
    // A long text is remembered with its literal: the same text again, and then one that differs
    // in a single byte, are each written as they are.
    std::string list;
    for (int i = 0; i < 1000; ++i)
        list +=
            "  " + std::to_string(i) + ". [ ] \"Task\" \u00e9\t(id " + std::to_string(i) + ")\n";
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(serialize(nlohmann::json(list)), nlohmann::json(list).dump());
    list[list.size() / 2] = '\\';
    EXPECT_EQ(serialize(nlohmann::json(list)), nlohmann::json(list).dump());
    std::string invalid(24, 'a');
    invalid[13] = '\xff';
    EXPECT_EQ(serialize(nlohmann::json(invalid)),
              "\"" + std::string(13, 'a') + "\xEF\xBF\xBD" + std::string(10, 'a') + "\"");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// ---- the per-request era

std::string perRequest(std::string_view method, std::string_view params = "{}",
                       std::string_view version = "2026-07-28") {
    Json message = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
    message["params"] = Json::parse(params);
    message["params"]["_meta"] = {{kVersionMetaKey, version},
                                  {kCapabilitiesMetaKey, Json::object()},
                                  {kClientInfoMetaKey, {{"name", "t"}, {"version", "1"}}}};
    return message.dump();
}

MCPRequestHeaders perRequestHeaders(std::string method,
                                    std::optional<std::string> name = std::nullopt) {
    MCPRequestHeaders headers;
    headers.protocolVersion = "2026-07-28";
    headers.method = std::move(method);
    headers.name = std::move(name);
    return headers;
}

void expectSigned(const Json& result) {
    EXPECT_EQ(result["resultType"], "complete");
    EXPECT_EQ(result["_meta"][kServerInfoMetaKey],
              Json({{"name", "velmora"}, {"title", "Velmora"}, {"version", "0.1.0"}}));
}

TEST(MCPPerRequestEra, DiscoverListsWhatIsServed) {
    const auto reply =
        post(perRequest("server/discover"), {}, perRequestHeaders("server/discover"));
    ASSERT_EQ(reply.status, "200 OK");
    const Json result = bodyOf(reply)["result"];
    expectSigned(result);
    EXPECT_EQ(result["supportedVersions"], Json::array({"2026-07-28"}));
    EXPECT_EQ(result["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(result["instructions"], std::string(kServerInstructions));
    EXPECT_EQ(result["ttlMs"], kListTtlMs);
    EXPECT_EQ(result["cacheScope"], "public");
    EXPECT_EQ(bodyOf(reply)["id"], 7);
}

TEST(MCPPerRequestEra, ListsAndCallsToolsWithTheSameAnswersAsTheHandshakeEra) {
    RecordingHandler tools;
    tools.answer = MCPToolResult::ok("No tasks.", {{"tasks", Json::array()}});
    const auto listed = post(perRequest("tools/list"), {}, perRequestHeaders("tools/list"));
    ASSERT_EQ(listed.status, "200 OK");
    const Json list = bodyOf(listed)["result"];
    expectSigned(list);
    EXPECT_EQ(list["tools"], kCatalogue);
    EXPECT_EQ(list["ttlMs"], kListTtlMs);
    EXPECT_EQ(list["cacheScope"], "public");

    const auto called = post(perRequest("tools/call", R"({"name":"x","arguments":{"a":1}})"),
                             tools.handler(), perRequestHeaders("tools/call", "x"));
    ASSERT_EQ(called.status, "200 OK");
    Json result = bodyOf(called)["result"];
    expectSigned(result);
    ASSERT_EQ(tools.calls.size(), 1u);
    EXPECT_EQ(tools.calls[0].arguments, Json({{"a", 1}}));
    // What the handshake era answers, word for word, with the same structured content.
    const Json legacy =
        bodyOf(post(R"({"id":7,"method":"tools/call","params":{"name":"x"}})", tools.handler()));
    result.erase("resultType");
    result.erase("_meta");
    EXPECT_EQ(result, legacy["result"]);
    EXPECT_EQ(result["structuredContent"], Json({{"tasks", Json::array()}}));
    EXPECT_EQ(result["content"][0]["text"], "No tasks.");
}

// Each of these changes nothing (the handler is never called) and gets its exact refusal.
TEST(MCPPerRequestEra, RefusesBadInputPrecisely) {
    struct Case {
        std::string_view name;
        std::string body;
        MCPRequestHeaders headers;
        std::string_view status;
        int code;
    };
    const std::string call = perRequest("tools/call", R"({"name":"x"})");
    auto with = [](MCPRequestHeaders h, auto change) {
        change(h);
        return h;
    };
    const auto callHeaders = perRequestHeaders("tools/call", "x");
    const std::vector<Case> cases = {
        {"an unsupported version", perRequest("tools/list", "{}", "2099-01-01"),
         with(perRequestHeaders("tools/list"),
              [](MCPRequestHeaders& h) { h.protocolVersion = "2099-01-01"; }),
         "400 Bad Request", kUnsupportedProtocolVersion},
        {"a handshake version named in _meta", perRequest("tools/list", "{}", "2025-06-18"),
         with(perRequestHeaders("tools/list"),
              [](MCPRequestHeaders& h) { h.protocolVersion = "2025-06-18"; }),
         "400 Bad Request", kUnsupportedProtocolVersion},
        {"a version that is not a string",
         R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}}})",
         perRequestHeaders("tools/list"), "400 Bad Request", -32602},
        {"_meta that is not an object",
         R"({"id":1,"method":"tools/list","params":{"_meta":"2026-07-28"}})",
         perRequestHeaders("tools/list"), "400 Bad Request", -32602},
        {"no client capabilities",
         R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         perRequestHeaders("tools/list"), "400 Bad Request", -32602},
        {"the version header disagrees", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.protocolVersion = "2025-11-25"; }),
         "400 Bad Request", kHeaderMismatch},
        {"the method header disagrees", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.method = "tools/list"; }),
         "400 Bad Request", kHeaderMismatch},
        {"the name header disagrees", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.name = "y"; }), "400 Bad Request",
         kHeaderMismatch},
        {"the name header is not valid base64", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.name = "=?base64?***?="; }),
         "400 Bad Request", kHeaderMismatch},
        {"no version header", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.protocolVersion.reset(); }),
         "400 Bad Request", kHeaderMismatch},
        {"no method header", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.method.reset(); }), "400 Bad Request",
         kHeaderMismatch},
        {"no name header", call, with(callHeaders, [](MCPRequestHeaders& h) { h.name.reset(); }),
         "400 Bad Request", kHeaderMismatch},
        {"a header given twice", call,
         with(callHeaders, [](MCPRequestHeaders& h) { h.repeated = true; }), "400 Bad Request",
         kHeaderMismatch},
        {"ping is gone", perRequest("ping"), perRequestHeaders("ping"), "404 Not Found", -32601},
        {"so is logging", perRequest("logging/setLevel", R"({"level":"info"})"),
         perRequestHeaders("logging/setLevel"), "404 Not Found", -32601},
        {"an unknown method", perRequest("tools/List"), perRequestHeaders("tools/List"),
         "404 Not Found", -32601},
        {"initialize sent with a per-request _meta", perRequest("initialize"),
         perRequestHeaders("initialize"), "404 Not Found", -32601},
        {"a per-request request inside a batch",
         "[" + perRequest("tools/list") + R"(,{"id":2,"method":"ping"}])",
         {},
         "400 Bad Request",
         -32600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler tools;
        const auto reply = post(c.body, tools.handler(), c.headers);
        EXPECT_EQ(reply.status, c.status);
        const Json body = bodyOf(reply);
        EXPECT_EQ(body["error"]["code"], c.code) << body;
        EXPECT_FALSE(body.contains("result"));
        EXPECT_TRUE(tools.calls.empty());
    }
}

TEST(MCPPerRequestEra, TheUnsupportedVersionRefusalNamesTheVersionsServed) {
    MCPRequestHeaders headers = perRequestHeaders("tools/list");
    headers.protocolVersion = "2027-01-01";
    const Json body = bodyOf(post(perRequest("tools/list", "{}", "2027-01-01"), {}, headers));
    EXPECT_EQ(body["id"], 7);
    EXPECT_EQ(body["error"]["data"],
              Json({{"supported", {"2026-07-28"}}, {"requested", "2027-01-01"}}));
}

TEST(MCPPerRequestEra, ANameOutsidePlainAsciiTravelsAsBase64) {
    RecordingHandler tools;
    // "tâche" as UTF-8, base64.
    const auto reply = post(perRequest("tools/call", R"({"name":"t\u00e2che"})"), tools.handler(),
                            perRequestHeaders("tools/call", "=?base64?dMOiY2hl?="));
    EXPECT_EQ(reply.status, "200 OK") << reply.body;
    ASSERT_EQ(tools.calls.size(), 1u);
    EXPECT_EQ(tools.calls[0].name, "t\u00e2che");
}

TEST(MCPPerRequestEra, ANotificationIsTakenWithoutAnswer) {
    Json note = Json::parse(perRequest("notifications/cancelled"));
    note.erase("id");
    EXPECT_EQ(post(note.dump(), {}, perRequestHeaders("notifications/cancelled")),
              (MCPReply{"202 Accepted", {}}));
}

// ---- written answers, and answers given without the tools

struct WrittenCase {
    std::string_view name;
    std::string body;
    MCPRequestHeaders headers;
};

std::vector<WrittenCase> writtenCases() {
    return {
        {"the handshake era", R"({"id":1,"method":"tools/call","params":{"name":"x"}})", {}},
        {"a batch of two calls and a ping",
         R"([{"id":1,"method":"tools/call","params":{"name":"x"}},{"id":2,"method":"ping"},)"
         R"({"id":3,"method":"tools/call","params":{"name":"x","arguments":{"a":1}}}])",
         {}},
        {"the per-request era", perRequest("tools/call", R"({"name":"x"})"),
         perRequestHeaders("tools/call", "x")},
    };
}

// A written answer is sent as pieces shared with the answer itself, and the reply is byte for
// byte what the same answer given plainly makes.
TEST(MCPWrittenAnswers, AreSharedAndWriteTheSameBytesAsPlainAnswers) {
    const std::string text = "\u25B6 1. [ ] Tea \"hot\"\n  2. [x] \x01 bad \xff byte";
    const Json data = {{"tasks", Json::array({{{"id", "A"}, {"title", "Tea \"hot\""}}})}};
    const auto written = WrittenToolResult::make(text, data);
    for (const auto& c : writtenCases()) {
        SCOPED_TRACE(c.name);
        RecordingHandler plain;
        plain.answer = MCPToolResult::ok(text, data);
        RecordingHandler shared;
        shared.answer = MCPToolResult(written);
        const auto expected = post(c.body, plain.handler(), c.headers);
        const auto reply = post(c.body, shared.handler(), c.headers);
        EXPECT_TRUE(expected.shared.empty());
        EXPECT_EQ(reply.status, expected.status);
        EXPECT_EQ(reply.joined(), expected.body);
        EXPECT_EQ(reply.bodySize(), expected.body.size());
        // Two pieces per call: the content and the structured content, never copied.
        ASSERT_EQ(reply.shared.size(), 2 * shared.calls.size());
        for (std::size_t i = 0; i < reply.shared.size(); ++i)
            EXPECT_EQ(reply.shared[i].text.get(),
                      i % 2 == 0 ? &written->contentJson : &written->structuredJson);
        EXPECT_LT(reply.body.size(), 500u);
    }
    // Without structured content, one piece; handleMessage, which returns a document, copies.
    RecordingHandler textOnly;
    textOnly.answer = MCPToolResult(WrittenToolResult::make("Only text."));
    EXPECT_EQ(post(R"({"id":1,"method":"tools/call","params":{"name":"x"}})", textOnly.handler())
                  .shared.size(),
              1u);
    const auto message = Json::parse(R"({"id":1,"method":"tools/call","params":{"name":"x"}})");
    EXPECT_EQ(handleMessage(message, MCPTools{kCatalogue, textOnly.handler(), {}}),
              Json({{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"result",
                     {{"content", Json::array({{{"type", "text"}, {"text", "Only text."}}})},
                      {"isError", false}}}}));
}

// A POST whose tool calls all have a published answer is answered from them as the tools would
// have answered, without calling a tool; one without gets no such answer.
TEST(MCPWrittenAnswers, PublishedAnswersStandInForTheTools) {
    const auto written = WrittenToolResult::make("Listed.", {{"tasks", Json::array()}});
    RecordingHandler tools;
    tools.answer = MCPToolResult(written);
    const MCPTools withPublished{kCatalogue, tools.handler(), [&](const std::string& name) {
                                     return name == "x" ? written : nullptr;
                                 }};
    auto messagesOf = [](const WrittenCase& c) {
        auto parsed = parsePostBody(c.body, c.headers);
        EXPECT_TRUE(std::holds_alternative<MCPMessages>(parsed)) << c.name;
        return std::get<MCPMessages>(std::move(parsed));
    };
    for (const auto& c : writtenCases()) {
        SCOPED_TRACE(c.name);
        const MCPMessages messages = messagesOf(c);
        const auto published = answerFromPublished(messages, withPublished);
        ASSERT_TRUE(published);
        EXPECT_TRUE(tools.calls.empty());
        EXPECT_EQ(*published, answerMessages(messages, withPublished));
        tools.calls.clear();
    }
    const std::vector<WrittenCase> toTheTools = {
        {"another tool", R"({"id":1,"method":"tools/call","params":{"name":"y"}})", {}},
        {"a batch with another tool",
         R"([{"id":1,"method":"tools/call","params":{"name":"x"}},)"
         R"({"id":2,"method":"tools/call","params":{"name":"y"}}])",
         {}},
    };
    for (const auto& c : toTheTools)
        EXPECT_FALSE(answerFromPublished(messagesOf(c), withPublished)) << c.name;
    // Tools without published answers: everything goes to them.
    EXPECT_FALSE(answerFromPublished(messagesOf({"ping", R"({"id":1,"method":"ping"})", {}}),
                                     MCPTools{kCatalogue, tools.handler(), {}}));
    EXPECT_TRUE(tools.calls.empty());
}

}  // namespace
}  // namespace velmora
