// The board from the command line, through a real companion: notify, board --json, card set and
// dismiss, the statuses scripts rely on (2 for a field out of range, with the reader's sentence;
// 1 for a name that is not on the board), and what the command line posts seen by an agent.
#include <gtest/gtest.h>

#include "app/testing/app_testing.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

using BoardAppTest = apptest::CompanionFixture;

Json jsonOf(const std::string& out) {
    auto parsed = json::parse(out);
    EXPECT_TRUE(parsed && parsed->is_object()) << out;
    return parsed ? *parsed : Json();
}

TEST_F(BoardAppTest, NotifyListDismissAndTheStatusesScriptsReadFromTheCommandLine) {
    auto companion = startCompanion();

    auto [posted, said] =
        command({QStringLiteral("notify"), QStringLiteral("--name"), QStringLiteral("tea"),
                 QStringLiteral("--icon"), QStringLiteral("coffee"), QStringLiteral("--priority"),
                 QStringLiteral("high"), QStringLiteral("--seconds"), QStringLiteral("20"),
                 QStringLiteral("--hold"), QStringLiteral("Tea"), QStringLiteral("is"),
                 QStringLiteral("ready")});
    EXPECT_EQ(posted, 0) << said;
    EXPECT_TRUE(said.starts_with("Posted notice \"tea\"")) << said;

    auto [listed, board] = command({QStringLiteral("board"), QStringLiteral("--json")});
    ASSERT_EQ(listed, 0) << board;
    const Json form = jsonOf(board);
    ASSERT_EQ(form["notices"].size(), 1u) << board;
    const Json& tea = form["notices"][0];
    EXPECT_EQ(tea["name"], "tea");
    EXPECT_EQ(tea["text"], "Tea is ready");
    EXPECT_EQ(tea["icon"], "coffee");
    EXPECT_EQ(tea["priority"], "high");
    EXPECT_EQ(tea["seconds"], 20);
    EXPECT_EQ(tea["hold"], true);
    EXPECT_EQ(tea["source"], "cli");
    EXPECT_TRUE(form["cards"].empty());

    auto [cardSet, card] =
        command({QStringLiteral("card"), QStringLiteral("set"), QStringLiteral("--chart"),
                 QStringLiteral("18,19.5,21"), QStringLiteral("--lifetime"), QStringLiteral("3600"),
                 QStringLiteral("room"), QStringLiteral("21 °C"), QStringLiteral("--json")});
    ASSERT_EQ(cardSet, 0) << card;
    const Json cardAnswer = jsonOf(card);
    EXPECT_EQ(cardAnswer["name"], "room");
    EXPECT_EQ(cardAnswer["message"], "Set card \"room\".");
    EXPECT_EQ(cardAnswer["board"]["cards"][0]["chart"], Json({18, 19.5, 21}));
    EXPECT_EQ(cardAnswer["board"]["cards"][0]["lifetime"], 3600);

    // The lines for people, and the same board for an agent.
    auto [readable, lines] = command({QStringLiteral("board")});
    EXPECT_EQ(readable, 0);
    EXPECT_NE(lines.find("  tea: Tea is ready (high, icon coffee, held, from cli"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("  room: 21 °C ("), std::string::npos) << lines;
    auto [statusCode, status] = command({QStringLiteral("status")});
    EXPECT_EQ(statusCode, 0);
    EXPECT_NE(status.find("\nBoard: 1 notice, 1 card\n"), std::string::npos) << status;
    const auto agent = apptest::callTool(mcpPort, "list_board", Json::object());
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->isError);
    EXPECT_NE(agent->text.find("tea: Tea is ready"), std::string::npos) << agent->text;

    // A field out of range: status 2 and the reader's sentence; nothing posted.
    struct Bad {
        QStringList args;
        std::string sentence;
    };
    for (const Bad& bad : {
             Bad{{QStringLiteral("notify"), QStringLiteral("--priority"), QStringLiteral("loud"),
                  QStringLiteral("x")},
                 "velmora: priority must be one of low, normal, high, urgent.\n"},
             Bad{{QStringLiteral("notify"), QStringLiteral("--seconds"), QStringLiteral("soon"),
                  QStringLiteral("x")},
                 "velmora: seconds must be a whole number from 1 to 600.\n"},
             Bad{{QStringLiteral("card"), QStringLiteral("set"), QStringLiteral("--chart"),
                  QStringLiteral("1,,3"), QStringLiteral("c"), QStringLiteral("x")},
                 "velmora: chart must be a list of at most 40 numbers.\n"},
             // Beyond what the control interface takes: refused here, by the same reader.
             Bad{{QStringLiteral("notify"), QString(20000, u'x')},
                 "velmora: text must be 1 to 500 characters.\n"},
             Bad{{QStringLiteral("notify"), QString(600, u'x')},
                 "velmora: text must be 1 to 500 characters.\n"},
             Bad{{QStringLiteral("card"), QStringLiteral("set"), QStringLiteral("a/b"),
                  QStringLiteral("x")},
                 "velmora: name must be 1 to 64 letters, digits, dots, underscores or "
                 "hyphens.\n"},
         }) {
        SCOPED_TRACE(bad.args.join(u' ').left(80).toStdString());
        auto [code, out] = command(bad.args);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(out, bad.sentence);
    }
    // With --json a refusal is JSON too, naming the field.
    auto [badJson, refusal] =
        command({QStringLiteral("notify"), QStringLiteral("--json"), QStringLiteral("--progress"),
                 QStringLiteral("101"), QStringLiteral("x")});
    EXPECT_EQ(badJson, 2);
    const auto brace = refusal.find('{');
    ASSERT_NE(brace, std::string::npos) << refusal;
    const Json error = jsonOf(refusal.substr(brace, refusal.find('\n', brace) - brace));
    EXPECT_EQ(error["field"], "progress");

    // Dismissing: a name that is not there is status 1; the one showing goes by name.
    auto [unknown, notThere] = command({QStringLiteral("dismiss"), QStringLiteral("nobody")});
    EXPECT_EQ(unknown, 1) << notThere;
    EXPECT_TRUE(notThere.starts_with("velmora: ")) << notThere;
    auto [dismissed, answer] =
        command({QStringLiteral("dismiss"), QStringLiteral("tea"), QStringLiteral("--json")});
    EXPECT_EQ(dismissed, 0) << answer;
    const Json after = jsonOf(answer);
    EXPECT_EQ(after["name"], "tea");
    EXPECT_TRUE(after["board"]["notices"].empty());
    EXPECT_EQ(command({QStringLiteral("dismiss")}).first, 1);  // none shows now
    EXPECT_EQ(
        command({QStringLiteral("card"), QStringLiteral("remove"), QStringLiteral("room")}).first,
        0);
    EXPECT_EQ(
        command({QStringLiteral("card"), QStringLiteral("remove"), QStringLiteral("room")}).first,
        1);
    // What the command line cannot read is said before anything is sent.
    for (const QStringList& args :
         {QStringList{QStringLiteral("notify")}, QStringList{QStringLiteral("card")},
          QStringList{QStringLiteral("card"), QStringLiteral("set"), QStringLiteral("only")},
          QStringList{QStringLiteral("dismiss"), QStringLiteral("a"), QStringLiteral("--all")},
          QStringList{QStringLiteral("board"), QStringLiteral("--color"), QStringLiteral("x")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        auto [code, out] = command(args);
        EXPECT_EQ(code, 2);
        EXPECT_TRUE(out.ends_with("(see velmora --help)\n")) << out;
    }
}

}  // namespace
}  // namespace velmora
