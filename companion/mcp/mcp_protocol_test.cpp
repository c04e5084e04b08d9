#include "companion/mcp/mcp_protocol.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

MCPReply post(std::string_view body, const ToolHandler& handler) {
    auto parsed = parsePostBody(body);
    if (auto* reply = std::get_if<MCPReply>(&parsed))
        return *reply;
    return answerMessages(std::get<MCPMessages>(parsed), MCPTools{kCatalogue, handler});
}

Json bodyOf(const MCPReply& reply) {
    return Json::parse(reply.body);
}

TEST(MCPProtocol, InitializeEchoesTheVersionAndDescribesTheServer) {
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
           "Velmora is a dot-matrix desk display on the user's phone or tablet. It shows the time "
           "and the task the user is working on. Use these tools to read and change the user's "
           "tasks, choose which task is on the display, and scroll short messages across it. "
           "Keep display messages short. You can also put a picture on it (set_wallpaper): it's "
           "shown pixelated, one colour per dot, so bold shapes, logos, pixel art and "
           "high-contrast images read best. Without a picture, picture mode shows a moving scene "
           "drawn in dots (set_scene: rain, stars, lava, fire or drive, a car on a winding road "
           "at sunset), which can also run dimly behind the clock. There's a focus timer too "
           "(start_focus): a countdown on the display for the current task; when it runs out "
           "the display shows TIME UP until the user marks the task done or moves on."}}}};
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
