// The board's tools through the endpoint's MCP layer, in both protocol eras: every bad argument
// refused whole with the reader's sentence, replacing in place, dismissing, and list_board's
// structured content as its output schema declares it.
#include "companion/mcp/board_tools.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "companion/core/board_answers.h"
#include "companion/mcp/mcp_protocol.h"
#include "companion/mcp/testing/tools_rig.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using velmora::testing::ToolsRig;

// Each TEST_P below runs once per value, and call() reads the value with GetParam() to decide what
// goes into the message and its headers. The expected answers don't depend on it, so a tool that
// behaved differently in one era would fail in that run alone.
enum class Era { Handshake, PerRequest };

// googletest finds this by argument-dependent lookup when it prints the parameter, so it has to
// stay in the same namespace as Era. Without it the parameter would not be printed in words.
void PrintTo(Era era, std::ostream* out) {
    *out << (era == Era::Handshake ? "the handshake era" : "the per-request era");
}

// What call() keeps of a reply. isError starts as true so that the empty Answer returned for a
// body that didn't parse can't pass for a success. structured is null when the reply carried no
// structured content.
struct Answer {
    std::string text;
    bool isError = true;
    Json structured;
};

// Sends each call through the endpoint's own parsing and answering rather than straight to the
// table. Members are destroyed in reverse order, so tools goes before the rig whose table it
// borrows, and the rig goes before the folder it was given.
class BoardToolsTest : public ::testing::TestWithParam<Era> {
  protected:
    void SetUp() override {
        rig = std::make_unique<ToolsRig>(dir, velmora::testing::clockOf(clock));
        // The table is the rig's; the endpoint's view of it borrows it.
        tools = mcpTools(std::shared_ptr<const ToolTable>(&rig->tools, [](const ToolTable*) {}));
    }

    // One tools/call as a client of the era sends it, answered as the endpoint answers it.
    Answer call(const std::string& name, const Json& arguments) {
        // Time stands still except here: each call comes one second after the last. The refusal
        // test makes 38 calls, so its clock moves 38 seconds; keep that in mind when giving a test
        // entry a short lifetime.
        clock.seconds += 1;
        Json message = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}};
        MCPRequestHeaders headers;
        // In this era a request stands alone: version, capabilities and client info travel in
        // _meta, and the headers repeat the version, method and tool name of the body. The
        // handshake era sends just its version header, and no initialize goes before the call
        // here.
        if (GetParam() == Era::PerRequest) {
            message["params"]["_meta"] = {{kVersionMetaKey, "2026-07-28"},
                                          {kCapabilitiesMetaKey, Json::object()},
                                          {kClientInfoMetaKey, {{"name", "t"}, {"version", "1"}}}};
            headers.protocolVersion = "2026-07-28";
            headers.method = "tools/call";
            headers.name = name;
        } else {
            headers.protocolVersion = "2025-06-18";
        }
        // The message is dumped to text and parsed again, so the arguments pass through real JSON
        // as they would from a client.
        auto parsed = parsePostBody(message.dump(), headers);
        // ASSERT_TRUE returns without a value, so it can't be used in a function that returns an
        // Answer. The check is therefore made twice: once to record the failure, once to leave
        // before std::get would throw.
        EXPECT_TRUE(std::holds_alternative<MCPMessages>(parsed));
        if (!std::holds_alternative<MCPMessages>(parsed))
            return {};
        const MCPReply reply = answerMessages(std::get<MCPMessages>(parsed), tools);
        // A tool's refusal is still a successful HTTP exchange, so 200 is expected for good and
        // bad arguments alike. The refusal shows in the result's isError.
        EXPECT_EQ(reply.status, "200 OK");
        // at() throws if the reply holds a JSON-RPC error instead of a result, and googletest
        // reports that exception as a failure of the test.
        const Json result = Json::parse(reply.joined()).at("result");
        Answer answer;
        answer.text = result.at("content").at(0).at("text").get<std::string>();
        // A reply may leave out isError, which then means success. This replaces the pessimistic
        // default of Answer.
        answer.isError = result.value("isError", false);
        answer.structured = result.value("structuredContent", Json());
        return answer;
    }

    // Reads the board as an agent sees it, not from the keeper. It is a call like the others, so
    // it also moves the clock by a second.
    Json boardData() { return call("list_board", Json::object()).structured; }

    QTemporaryDir dir;
    Date clock{1797403578};
    std::unique_ptr<ToolsRig> rig;
    MCPTools tools;
};

// The suffixes become part of the test names, where googletest allows letters, digits and
// underscores. The phrases PrintTo writes contain spaces and couldn't serve here.
INSTANTIATE_TEST_SUITE_P(BothEras, BoardToolsTest,
                         ::testing::Values(Era::Handshake, Era::PerRequest), [](const auto& info) {
                             return info.param == Era::Handshake ? "Handshake" : "PerRequest";
                         });

// Shared by notify, dismiss_notice and remove_card: the three must refuse a bad name in the same
// words.
const std::string kNameSentence =
    "name must be 1 to 64 letters, digits, dots, underscores or hyphens.";

// Every field out of range or of the wrong type is refused whole, with the sentence naming it,
// and the board stays as it was.
TEST_P(BoardToolsTest, BadArgumentsAreRefusedWholeWithTheirSentence) {
    // Gives the board something to lose. On an empty board, the comparison at the end couldn't
    // show that a refused call had left an existing card alone.
    ASSERT_FALSE(call("set_card", {{"name", "kept"}, {"text", "Kept"}}).isError);
    // Taken before 37 further calls, each a second later. The equality at the end therefore also
    // needs the JSON of an untouched card not to change as time passes.
    const Json before = rig->board.boardJson();
    struct Case {
        const char* tool;
        Json arguments;
        std::string sentence;
    };
    // The same field has two ranges: 1 to 600 for a notice and 2 to 60 for a card. A value such as
    // 1 is good for notify and refused by set_card.
    const std::string noticeSeconds = "seconds must be a whole number from 1 to 600.";
    const std::string cardSeconds = "seconds must be a whole number from 2 to 60.";
    const std::string lifetime =
        "lifetime must be a whole number of seconds from 10 to 2592000 (30 days).";
    // Unlike seconds, progress needn't be whole, so 100.5 is refused for its size and not for its
    // fraction.
    const std::string progress = "progress must be a number from 0 to 100.";
    const std::string priority = "priority must be one of low, normal, high, urgent.";
    const std::string color = "color must be written #RRGGBB, with six hexadecimal digits.";
    const std::string text = "text must be 1 to 500 characters.";
    const std::string controls = "text must not hold control characters or direction overrides.";
    const std::string chart = "chart must be a list of at most 40 numbers.";
    // Limits are tried one step outside: 501 characters for 500, 65 for 64, 41 chart numbers for
    // 40, 0 and 601 seconds for 1 to 600. Three spaces get the length sentence, so blank text
    // doesn't count as text. U+202E turns the direction of what follows, so "txt.exe" would be
    // drawn as "exe.txt". A wrong type mostly gets the same sentence as a wrong value. A missing
    // name differs by tool: set_card says it is required, remove_card gives the name rule.
    const Case cases[] = {
        {"notify", Json::object(), "text is required."},
        {"notify", {{"text", 7}}, "text must be a string."},
        {"notify", {{"text", "   "}}, text},
        {"notify", {{"text", std::string(501, 'x')}}, text},
        {"notify", {{"text", "Build \x1b[31mfailed"}}, controls},
        {"notify", {{"text", "evil \u202Etxt.exe"}}, controls},
        {"notify", {{"text", "two\nlines"}}, controls},
        {"notify", {{"text", "x"}, {"name", std::string(65, 'n')}}, kNameSentence},
        {"notify", {{"text", "x"}, {"name", "a/b"}}, kNameSentence},
        {"notify", {{"text", "x"}, {"name", ""}}, kNameSentence},
        {"notify", {{"text", "x"}, {"priority", "loud"}}, priority},
        {"notify", {{"text", "x"}, {"priority", 3}}, priority},
        {"notify", {{"text", "x"}, {"seconds", 0}}, noticeSeconds},
        {"notify", {{"text", "x"}, {"seconds", 601}}, noticeSeconds},
        {"notify", {{"text", "x"}, {"seconds", 2.5}}, noticeSeconds},
        {"notify", {{"text", "x"}, {"seconds", "8"}}, noticeSeconds},
        {"notify", {{"text", "x"}, {"hold", "yes"}}, "hold must be true or false."},
        {"notify", {{"text", "x"}, {"progress", 101}}, progress},
        {"notify", {{"text", "x"}, {"progress", -1}}, progress},
        {"notify", {{"text", "x"}, {"color", "red"}}, color},
        {"notify", {{"text", "x"}, {"color", "#12345G"}}, color},
        {"notify",
         {{"text", "x"}, {"icon", "no/such"}},
         "icon must be 1 to 64 letters, digits, "
         "dots, underscores or hyphens."},
        {"set_card", {{"text", "x"}}, "name is required."},
        {"set_card",
         {{"name", "c"}, {"text", "x"}, {"chart", Json(std::vector<int>(41, 1))}},
         chart},
        {"set_card", {{"name", "c"}, {"text", "x"}, {"chart", {1, "two"}}}, chart},
        {"set_card", {{"name", "c"}, {"text", "x"}, {"lifetime", 0}}, lifetime},
        {"set_card",
         {{"name", "c"}, {"text", "x"}, {"lifetime", 10LL * 365 * 24 * 3600}},
         lifetime},
        {"set_card", {{"name", "c"}, {"text", "x"}, {"seconds", 1}}, cardSeconds},
        {"set_card", {{"name", "c"}, {"text", "x"}, {"seconds", 61}}, cardSeconds},
        {"set_card", {{"name", "c"}, {"text", "x"}, {"progress", 100.5}}, progress},
        {"dismiss_notice", {{"name", std::string(65, 'n')}}, kNameSentence},
        {"dismiss_notice", {{"name", 12}}, kNameSentence},
        {"remove_card", {{"name", "../kept"}}, kNameSentence},
        {"remove_card", Json::object(), kNameSentence},
    };
    for (const Case& c : cases) {
        // Adds the tool and its arguments to a failure's message; otherwise a failure in the loop
        // wouldn't tell which of the cases it came from.
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        const Answer answer = call(c.tool, c.arguments);
        EXPECT_TRUE(answer.isError);
        // The whole text is compared, so a refusal is the sentence alone, without the board that
        // follows a successful change.
        EXPECT_EQ(answer.text, c.sentence);
    }
    // A name that is not on the board is an error too, so an agent knows.
    for (const auto& [tool, arguments] :
         {std::pair<const char*, Json>{"dismiss_notice", {{"name", "nothing"}}},
          {"dismiss_notice", Json::object()},
          {"remove_card", {{"name", "nothing"}}}}) {
        // These arguments are well formed, but nothing matches them. dismiss_notice without a name
        // fails too, because no notice is showing while the board holds just the card.
        SCOPED_TRACE(tool);
        EXPECT_TRUE(call(tool, arguments).isError);
    }
    // Covers both loops: neither bad arguments nor unknown names may have touched the board.
    EXPECT_EQ(rig->board.boardJson(), before);
}

// Posting under a name replaces in place, the answer ends with the board, unknown fields are
// said, and dismissing takes off the one named, the one showing, or all.
TEST_P(BoardToolsTest, ReplacingInPlaceAndDismissing) {
    // Posted first and with hold, so it is still at the front after two more notices arrive. The
    // checks on notices[0] below depend on that.
    const Answer first = call("notify", {{"name", "build"},
                                         {"text", "Build running"},
                                         {"icon", "build"},
                                         {"progress", 10},
                                         {"hold", true}});
    ASSERT_FALSE(first.isError) << first.text;
    EXPECT_TRUE(first.text.starts_with("Posted notice \"build\"")) << first.text;
    // The sentence, then the board after it.
    EXPECT_NE(first.text.find("\n\n"), std::string::npos);
    // The open parenthesis ends the fixed part of the board's line; what stands inside it is left
    // open here.
    EXPECT_NE(first.text.find("  build: Build running ("), std::string::npos) << first.text;

    ASSERT_FALSE(call("notify", {{"name", "mail"}, {"text", "Mail from Ana"}}).isError);
    // Two things at once: without a name the keeper makes one up, and an unknown field doesn't
    // refuse the call but is named in the answer. A misspelt field is thus noticed, although the
    // notice is posted without it.
    const Answer unknown = call("notify", {{"text", "Made name"}, {"colour", "#FF0000"}});
    ASSERT_FALSE(unknown.isError);
    EXPECT_NE(unknown.text.find("colour"), std::string::npos) << unknown.text;

    // Leaves out progress, which the first post had set to 10. A replacement takes the new fields
    // as a whole and doesn't merge them with the old ones, as the missing progress below shows.
    const Answer replaced = call(
        "notify", {{"name", "build"}, {"text", "Build failed"}, {"icon", "cross"}, {"hold", true}});
    ASSERT_FALSE(replaced.isError) << replaced.text;
    EXPECT_TRUE(replaced.text.starts_with("Replaced notice \"build\".")) << replaced.text;
    Json board = boardData();
    // The notices are build, mail and the one with the made-up name. Had the second build been
    // added instead of replacing the first, there would be four.
    ASSERT_EQ(board["notices"].size(), 3u);
    EXPECT_EQ(board["notices"][0]["name"], "build");  // showing still, first
    EXPECT_EQ(board["notices"][0]["text"], "Build failed");
    EXPECT_FALSE(board["notices"][0].contains("progress"));
    // No call passes a source, so the tool's side sets it.
    EXPECT_EQ(board["notices"][0]["source"], "agent");

    const Answer dismissed = call("dismiss_notice", {{"name", "mail"}});
    ASSERT_FALSE(dismissed.isError) << dismissed.text;
    EXPECT_TRUE(dismissed.text.starts_with("Dismissed notice \"mail\".")) << dismissed.text;
    // Dismissing the same name twice is an error the second time, so an agent can tell that
    // nothing was taken off.
    EXPECT_EQ(call("dismiss_notice", {{"name", "mail"}}).isError, true);
    // Without a name: the one showing.
    ASSERT_FALSE(call("dismiss_notice", Json::object()).isError);
    board = boardData();
    // mail went by name and build as the one showing, which leaves the notice with the made-up
    // name. That name isn't fixed here, so the next check just says it isn't build.
    ASSERT_EQ(board["notices"].size(), 1u);
    EXPECT_NE(board["notices"][0]["name"], "build");
    EXPECT_TRUE(call("dismiss_notice", {{"name", "x"}, {"all", true}}).isError);
    ASSERT_FALSE(call("dismiss_notice", {{"all", true}}).isError);
    EXPECT_TRUE(boardData()["notices"].empty());

    // Cards: in order of first arrival, updated in place, removed by name.
    ASSERT_FALSE(call("set_card", {{"name", "inbox"}, {"text", "Inbox 3"}}).isError);
    ASSERT_FALSE(
        call("set_card", {{"name", "temp"}, {"text", "21 °C"}, {"chart", {18, 19.5, 21}}}).isError);
    // Replaces the older of the two cards. It must keep its place before temp, since updating a
    // card doesn't count as a new arrival.
    const Answer card =
        call("set_card", {{"name", "inbox"}, {"text", "Inbox 4"}, {"lifetime", 60}});
    ASSERT_FALSE(card.isError) << card.text;
    EXPECT_TRUE(card.text.starts_with("Replaced card \"inbox\".")) << card.text;
    board = boardData();
    ASSERT_EQ(board["cards"].size(), 2u);
    EXPECT_EQ(board["cards"][0]["name"], "inbox");
    EXPECT_EQ(board["cards"][0]["text"], "Inbox 4");
    // The full 60, although list_board was called a second after the card was set: this is the
    // lifetime as given, not the time left.
    EXPECT_EQ(board["cards"][0]["lifetime"], 60);
    // The JSON library compares whole and floating-point numbers by value, so this holds whether
    // 18 comes back as 18 or 18.0.
    EXPECT_EQ(board["cards"][1]["chart"], Json({18, 19.5, 21}));
    ASSERT_FALSE(call("remove_card", {{"name", "inbox"}}).isError);
    EXPECT_TRUE(call("remove_card", {{"name", "inbox"}}).isError);
    EXPECT_EQ(boardData()["cards"].size(), 1u);
}

// The structured content is the board's one JSON form, and holds exactly what the output schema
// lists: the required members, no others, of the types given. A client that validates it (the
// SDKs do) would refuse anything else.
void expectMatches(const Json& value, const Json& schema, const std::string& where) {
    // Traces add up through the recursion, and each names a full path such as
    // board.notices[].name, so a failure deep down says where it is. Array items share one path,
    // without their index.
    SCOPED_TRACE(where);
    const Json& type = schema.at("type");
    // "number" takes whole numbers too, while "integer" refuses a floating-point value even when
    // it is 5.0. A type not listed here is treated as null.
    const auto isType = [&](const std::string& t) {
        if (t == "object")
            return value.is_object();
        if (t == "array")
            return value.is_array();
        if (t == "string")
            return value.is_string();
        if (t == "integer")
            return value.is_number_integer();
        if (t == "number")
            return value.is_number();
        if (t == "boolean")
            return value.is_boolean();
        return value.is_null();
    };
    // Expects one type name per schema. A list of types, which JSON Schema allows, would make
    // get<std::string>() throw.
    EXPECT_TRUE(isType(type.get<std::string>())) << value.dump();
    if (schema.contains("enum")) {
        EXPECT_NE(std::find(schema["enum"].begin(), schema["enum"].end(), value),
                  schema["enum"].end());
    }
    if (value.is_object()) {
        for (const auto& required : schema.value("required", Json::array()))
            EXPECT_TRUE(value.contains(required.get<std::string>())) << required;
        for (const auto& [key, member] : value.items()) {
            // Stricter than JSON Schema, which lets undeclared members pass unless told otherwise.
            // It must be an ASSERT: the next line uses operator[] on a const value, where a
            // missing key is undefined behaviour. The return leaves this level of the recursion,
            // and the callers go on.
            ASSERT_TRUE(schema.at("properties").contains(key)) << "not in the schema: " << key;
            expectMatches(member, schema["properties"][key], where + "." + key);
        }
    }
    // An empty array passes without a look at the item schema, so the test has to fill the lists
    // whose items it wants checked.
    if (value.is_array()) {
        for (const auto& item : value)
            expectMatches(item, schema.at("items"), where + "[]");
    }
}

// Goes from an empty board to one with a full and a plain entry of each kind. The full ones bring
// the optional members under the schema check; the plain ones show that nothing listed as required
// depends on an optional argument.
TEST_P(BoardToolsTest, ListBoardGivesTheBoardAsItsSchemaSays) {
    const Answer empty = call("list_board", Json::object());
    EXPECT_FALSE(empty.isError);
    EXPECT_EQ(empty.text, "The board is empty.");
    // Both lists are there even when empty, so a client needn't test for them.
    EXPECT_EQ(empty.structured, Json({{"notices", Json::array()}, {"cards", Json::array()}}));

    ASSERT_FALSE(call("notify", {{"name", "full"},
                                 {"text", "Every field"},
                                 {"icon", "bell"},
                                 {"color", "#ff8000"},
                                 {"priority", "high"},
                                 {"seconds", 30},
                                 {"hold", true},
                                 {"progress", 50}})
                     .isError);
    ASSERT_FALSE(call("notify", {{"text", "Plain"}}).isError);
    ASSERT_FALSE(call("set_card", {{"name", "full"},
                                   {"text", "Every field"},
                                   {"icon", "cpu"},
                                   {"color", "#00FF00"},
                                   {"progress", 5},
                                   {"chart", {1, 2.5, -3}},
                                   {"seconds", 10},
                                   {"lifetime", 600}})
                     .isError);
    ASSERT_FALSE(call("set_card", {{"name", "plain"}, {"text", "Plain"}}).isError);
    const Answer listed = call("list_board", Json::object());
    EXPECT_EQ(listed.structured, rig->board.boardJson());
    // boardText ends with a line break that the tool's answer leaves off.
    EXPECT_EQ(listed.text + "\n", boardText(rig->board.board()));
    expectMatches(listed.structured, boardSchema(), "board");
    const Json& full = listed.structured["notices"][0];
    // Sent as #ff8000: colours are accepted in either case and given back in capitals.
    EXPECT_EQ(full["color"], "#FF8000");
    // The full notice came first and is the one showing, so it has a time at which it was shown.
    EXPECT_TRUE(full.contains("shownAt"));
}

}  // namespace
}  // namespace velmora
