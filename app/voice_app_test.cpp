// End-to-end tests of spoken requests: the real velmora with fake agents, driven by velmora-device.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <memory>

#include "app/testing/app_testing.h"
#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

// velmora-device, with the statuses it received for each spoken request.
class SpeakingDevice : public apptest::Child {
  public:
    using apptest::Child::Child;

    // The statuses received for one spoken request, in order.
    std::vector<VoiceStatus> statusesFor(const Uuid& id) const {
        std::vector<VoiceStatus> statuses;
        for (const auto& line : lines()) {
            auto m = WireCoding::decode(line);
            if (const auto* u = m ? m->as<WireMessage::VoiceStatusUpdate>() : nullptr;
                u && u->id == id)
                statuses.push_back(u->status);
        }
        return statuses;
    }
    bool waitForStatuses(const Uuid& id, std::size_t count) {
        return waitUntil([&] { return statusesFor(id).size() >= count; });
    }
    // The scrolling messages received, in order.
    std::vector<WireMessage::Message> messages() const {
        std::vector<WireMessage::Message> found;
        for (const auto& line : lines()) {
            auto m = WireCoding::decode(line);
            if (const auto* message = m ? m->as<WireMessage::Message>() : nullptr)
                found.push_back(*message);
        }
        return found;
    }
    bool waitForMessage(const std::string& text, double seconds) {
        return waitUntil([&] {
            const auto all = messages();
            return std::find(all.begin(), all.end(), WireMessage::Message{text, seconds}) !=
                   all.end();
        });
    }
    bool greeted() const {
        return std::any_of(lines().begin(), lines().end(), [](const std::string& l) {
            auto m = WireCoding::decode(l);
            return m && m->as<WireMessage::Snapshot>();
        });
    }
};

WireMessage voice(const Uuid& id, const std::string& transcript) {
    return WireMessage{WireMessage::Voice{id, transcript}};
}

// The real companion with its agents in $HOME/bin, first on PATH. Its time limits are the
// defaults, so every fake agent answers at once or when the test lets it.
class VoiceAppTest : public apptest::CompanionFixture {
  protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        env.insert(QStringLiteral("PATH"),
                   dir.filePath(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
        env.remove(QStringLiteral("VELMORA_LOG_PRIVATE"));
    }

    // The companion, with the settings the user chose.
    std::unique_ptr<apptest::Child> startCompanion(const QByteArray& settings) {
        QDir().mkpath(dir.filePath(QStringLiteral("config/velmora")));
        QFile conf(dir.filePath(QStringLiteral("config/velmora/velmora.conf")));
        EXPECT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\n" + settings);
        conf.close();
        return CompanionFixture::startCompanion();
    }

    // A device the user has allowed, connected and greeted.
    std::unique_ptr<SpeakingDevice> admittedDevice(const QString& id) {
        auto device = startDevice<SpeakingDevice>(id);
        admit(id);
        EXPECT_TRUE(device->waitUntil([&] { return device->greeted(); }));
        return device;
    }

    void agent(const char* name, const QByteArray& body) {
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        QFile f(dir.filePath(QStringLiteral("bin/") + QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QByteArray read(const char* name) const {
        QFile f(dir.filePath(QLatin1String(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    int runs() const { return static_cast<int>(read("runs").count('\n')); }
};

// The transcript reaches the agent as data only: quotes, $(...), backticks and line breaks in it
// are never run by a shell. A repeated request id gets thinking again and no second run.
TEST_F(VoiceAppTest, SpokenRequestIsAnsweredByTheChosenAgent) {
    // Like codex: progress on standard output, the answer in the reply file.
    agent("codex",
          "echo run >> \"$HOME/runs\"; printf '%s' \"$VELMORA_PROMPT\" > \"$HOME/prompt\"; "
          "printf '%s' \"$VELMORA_MCP_URL\" > \"$HOME/url\"; printf '%s ' \"$@\" > \"$HOME/args\"; "
          "echo 'thinking hard...'; printf '**Added** it\\n' > \"$VELMORA_REPLY_FILE\"");
    auto companion = startCompanion("voiceAgent=codex\n");
    auto device = admittedDevice(QStringLiteral("desk"));

    const std::string words =
        "add \"milk\" $(touch pwned) `touch pwned2`; touch pwned3 'it''s'\nand bread";
    const Uuid id = Uuid::random();
    device->send(voice(id, "  " + words + "\n"));
    ASSERT_TRUE(device->waitForStatuses(id, 2));
    EXPECT_EQ(device->statusesFor(id),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::reply("Added it")}));
    EXPECT_TRUE(read("prompt").endsWith("\n\nThe user said: " + QByteArray::fromStdString(words)));
    QDirIterator anywhere(dir.path(), {QStringLiteral("pwned*")}, QDir::Files,
                          QDirIterator::Subdirectories);
    EXPECT_FALSE(anywhere.hasNext()) << anywhere.next().toStdString();
    // The agent is sent to the endpoint's port in force, everywhere it is named.
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(mcpPort) + "/mcp";
    EXPECT_EQ(read("url"), url);
    EXPECT_TRUE(read("args").contains(url)) << read("args").toStdString();
    QFile config(dir.filePath(QStringLiteral("data/velmora/mcp.json")));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_TRUE(config.readAll().contains(url));
    EXPECT_EQ(config.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    device->send(voice(id, words));
    const Uuid next = Uuid::random();
    device->send(voice(next, "and eggs"));
    ASSERT_TRUE(device->waitForStatuses(next, 2));
    EXPECT_EQ(device->statusesFor(id),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::reply("Added it"),
                           VoiceStatus::thinking()}));
    EXPECT_EQ(runs(), 2);
}

// Only one agent runs at a time: another device asking meanwhile is told BUSY at once, and the
// first still gets its answer.
TEST_F(VoiceAppTest, ARequestWhileAnotherRunsIsAnsweredBusy) {
    agent("claude",
          "echo run >> \"$HOME/runs\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done; "
          "echo 'All done'");
    auto companion = startCompanion("voiceAgent=claude\n");
    auto first = admittedDevice(QStringLiteral("first"));
    auto second = admittedDevice(QStringLiteral("second"));

    const Uuid slow = Uuid::random();
    first->send(voice(slow, "do the slow thing"));
    ASSERT_TRUE(first->waitForStatuses(slow, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs() == 1; }, 30000)) << "the agent started";

    const Uuid meanwhile = Uuid::random();
    second->send(voice(meanwhile, "and this too"));
    ASSERT_TRUE(second->waitForStatuses(meanwhile, 2));
    EXPECT_EQ(second->statusesFor(meanwhile),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::error("BUSY")}));

    QFile go(dir.filePath(QStringLiteral("go")));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(first->waitForStatuses(slow, 2));
    EXPECT_EQ(first->statusesFor(slow),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::reply("All done")}));
    EXPECT_TRUE(second->statusesFor(slow).empty());
    EXPECT_EQ(runs(), 1);
}

// `velmora ask`: the panel's typed request from the command line. The reply is printed and
// scrolls on the displays; a failure is printed with status 1 and scrolls as an agent error;
// the busy rule holds across the panel's path and this one; --no-wait returns at once.
TEST_F(VoiceAppTest, AskFromTheCommandLineWaitsForTheAgentsReply) {
    agent("ask-agent",
          "echo run >> \"$HOME/runs\"; printf '%s' \"$VELMORA_PROMPT\" > \"$HOME/prompt\"\n"
          "case \"$VELMORA_PROMPT\" in\n"
          "  *slow*) while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done; echo 'Slow answer' ;;\n"
          "  *missing*) exit 127 ;;\n"
          "  *lines*) printf 'Added task_id 9F3A_B <tag> a_b\\nSecond line here.\\n' ;;\n"
          "  *long*) i=0; while [ $i -lt 200 ]; do printf 'word%s ' $i; i=$((i+1)); done ;;\n"
          "  *) echo 'Milk and *bread*' ;;\n"
          "esac");
    auto companion = startCompanion("voiceAgent=custom\ncustomVoiceCommand=" +
                                    dir.filePath(QStringLiteral("bin/ask-agent")).toUtf8() + "\n");
    auto device = admittedDevice(QStringLiteral("desk"));

    auto [status, printed] = command({QStringLiteral("ask"), QStringLiteral("what's"),
                                      QStringLiteral("on"), QStringLiteral("my list?  ")});
    EXPECT_EQ(status, 0) << printed;
    // Printed as the agent wrote it; the displays get it cleaned.
    EXPECT_EQ(printed, "Milk and *bread*\n");
    EXPECT_TRUE(read("prompt").contains("what's on my list?")) << read("prompt").toStdString();
    EXPECT_TRUE(device->waitForMessage("Milk and bread", 6));

    auto [twoLines, both] = command({QStringLiteral("ask"), QStringLiteral("two lines")});
    EXPECT_EQ(twoLines, 0);
    EXPECT_EQ(both, "Added task_id 9F3A_B <tag> a_b\nSecond line here.\n");
    EXPECT_TRUE(device->waitForMessage("Added taskid 9F3AB <tag ab Second line here.", 6));
    auto [longStatus, longText] = command({QStringLiteral("ask"), QStringLiteral("a long one")});
    EXPECT_EQ(longStatus, 0);
    EXPECT_TRUE(QByteArray::fromStdString(longText).startsWith("word0 word1 "));
    EXPECT_TRUE(QByteArray::fromStdString(longText).endsWith("word198 word199\n"));

    auto [failed, failure] = command({QStringLiteral("ask"), QStringLiteral("the missing one")});
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(failure, "velmora: " + dir.filePath(QStringLiteral("bin/ask-agent")).toStdString() +
                           " wasn't found. Check it's installed and on your shell's PATH.\n");
    EXPECT_TRUE(device->waitForMessage("AGENT ERROR: AGENT NOT FOUND", 5));

    // One run at a time: asked meanwhile, with or without waiting, it is BUSY.
    apptest::Child slow(QStringLiteral(VELMORA_BINARY),
                        {QStringLiteral("ask"), QStringLiteral("the slow one")}, env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs() == 5; }, 30000)) << "the agent started";
    auto [busy, busyText] = command({QStringLiteral("ask"), QStringLiteral("and this")});
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(busyText, "velmora: BUSY\n");
    auto [asked, askedText] =
        command({QStringLiteral("ask"), QStringLiteral("--no-wait"), QStringLiteral("and that")});
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(askedText, "velmora: BUSY\n");
    QFile go(dir.filePath(QStringLiteral("go")));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(slow.waitUntil([&] { return !slow.lines().empty(); }));
    EXPECT_EQ(slow.lines(), std::vector<std::string>{"Slow answer"});
    ASSERT_TRUE(slow.waitForExit());
    EXPECT_EQ(slow.process().exitCode(), 0);
    EXPECT_TRUE(device->waitForMessage("Slow answer", 6));
    EXPECT_EQ(runs(), 5);

    // --no-wait returns before the agent answers; the answer still reaches the displays.
    QFile::remove(dir.filePath(QStringLiteral("go")));
    auto [queued, queuedText] = command(
        {QStringLiteral("ask"), QStringLiteral("--no-wait"), QStringLiteral("the slow one again")});
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(queuedText, "Asked the agent; its answer will scroll on the displays.\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs() == 6; }, 30000));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(device->waitUntil([&] {
        const auto all = device->messages();
        return std::count(all.begin(), all.end(), WireMessage::Message{"Slow answer", 6}) == 2;
    }));

    // Nothing to ask: a usage error, and no run.
    EXPECT_EQ(command({QStringLiteral("ask"), QStringLiteral(" \t ")}).first, 2);
    EXPECT_EQ(command({QStringLiteral("ask"), QString(4001, QLatin1Char('x'))}).first, 2);
    EXPECT_EQ(runs(), 6);
}

// `velmora agent` shows the choice and what is installed; `velmora agent NAME` chooses, and the
// running companion answers the next question with it.
TEST_F(VoiceAppTest, ChoosingTheAgentFromTheCommandLineTakesEffectAtOnce) {
    agent("gemini", "echo 'Gemini answers'");
    agent("codex", "echo 'Codex answers'");
    auto companion = startCompanion("voiceAgent=codex\n");

    auto [shown, shownText] = command({QStringLiteral("agent")});
    EXPECT_EQ(shown, 0) << shownText;
    EXPECT_NE(shownText.find("Voice agent: Codex (codex)."), std::string::npos) << shownText;
    EXPECT_NE(shownText.find("Installed: codex, gemini."), std::string::npos) << shownText;

    auto [chosen, chosenText] = command({QStringLiteral("agent"), QStringLiteral("gemini")});
    EXPECT_EQ(chosen, 0) << chosenText;
    EXPECT_NE(chosenText.find("The voice agent is now Gemini CLI (gemini)"), std::string::npos)
        << chosenText;
    // The companion may take a moment to notice the file; every answer is one agent's.
    std::string reply;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            reply = command({QStringLiteral("ask"), QStringLiteral("who is there?")}).second;
            return reply == "Gemini answers\n";
        },
        30000))
        << reply;

    auto [unknown, unknownText] = command({QStringLiteral("agent"), QStringLiteral("Claude")});
    EXPECT_EQ(unknown, 2);
    EXPECT_NE(unknownText.find("no voice agent called Claude; NAME is one of: claude, codex"),
              std::string::npos)
        << unknownText;
}

// Ctrl-C on `velmora ask` ends the agent run it started, the agent's whole process group as at a
// time-out (here a shell waiting on a child that would sleep for minutes); the displays are
// told the ask failed, and the next ask starts at once instead of being BUSY.
TEST_F(VoiceAppTest, InterruptingAskEndsItsAgent) {
    agent("ask-agent",
          "case \"$VELMORA_PROMPT\" in\n"
          "  *slow*) sleep 300 & echo $$ > \"$HOME/agent.tmp\"; "
          "mv \"$HOME/agent.tmp\" \"$HOME/agent-pid\"; wait ;;\n"
          "  *) echo 'Quick answer' ;;\n"
          "esac");
    auto companion = startCompanion("voiceAgent=custom\ncustomVoiceCommand=" +
                                    dir.filePath(QStringLiteral("bin/ask-agent")).toUtf8() + "\n");
    auto device = admittedDevice(QStringLiteral("desk"));

    apptest::Child asking(QStringLiteral(VELMORA_BINARY),
                          {QStringLiteral("ask"), QStringLiteral("the slow one")}, env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !read("agent-pid").isEmpty(); }, 30000))
        << "the agent started";
    const pid_t agentPid = read("agent-pid").trimmed().toInt();
    const pid_t group = ::getpgid(agentPid);
    ASSERT_GT(group, 0);
    ASSERT_EQ(::kill(-group, 0), 0);

    ASSERT_EQ(::kill(static_cast<pid_t>(asking.process().processId()), SIGINT), 0);
    ASSERT_TRUE(asking.waitForExit());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 30000))
        << "processes of the agent's group are left";
    EXPECT_TRUE(device->waitForMessage("AGENT ERROR: CANCELLED", 5));

    auto [status, printed] = command({QStringLiteral("ask"), QStringLiteral("a quick one")});
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed, "Quick answer\n");
}

// The agents people run from a terminal, each through a fake that calls the real endpoint (as
// the real agent would use velmora's tools) and answers: a typed question reaches the device as
// the reply, and the tool call changed the task list.
TEST_F(VoiceAppTest, TerminalAgentsAnswerThroughTheEndpoint) {
    // goose gets the endpoint on its command line; the others find it registered by set-up,
    // which the relay's VELMORA_MCP_URL stands in for here.
    const char* call =
        "curl -sf -X POST -H 'Content-Type: application/json' --data "
        "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":1,\\\"method\\\":\\\"tools/call\\\","
        "\\\"params\\\":{\\\"name\\\":\\\"add_task\\\",\\\"arguments\\\":{\\\"title\\\":"
        "\\\"$NAME task\\\"}}}\" \"$URL\" > \"$HOME/$NAME-answer\" || exit 3\n"
        "echo \"Added the $NAME task\"";
    agent("gemini", QByteArray("NAME=gemini URL=\"$VELMORA_MCP_URL\"\n") + call);
    agent("copilot", QByteArray("NAME=copilot URL=\"$VELMORA_MCP_URL\"\n") + call);
    agent("opencode", QByteArray("NAME=opencode URL=\"$VELMORA_MCP_URL\"\n") + call);
    agent("goose", QByteArray("NAME=goose\nwhile [ $# -gt 0 ]; do [ \"$1\" = "
                              "--with-streamable-http-extension ] && URL=\"$2\"; shift; done\n") +
                       call);
    for (const char* name : {"gemini", "copilot", "opencode", "goose"}) {
        SCOPED_TRACE(name);
        auto companion = startCompanion(QByteArray("voiceAgent=") + name + "\n");
        // A device of its own each time: the one allowed before is remembered.
        auto device = admittedDevice(QStringLiteral("desk-") + QLatin1String(name));
        const std::string expected = std::string("Added the ") + name + " task";
        auto [status, printed] = command({QStringLiteral("ask"), QStringLiteral("add a task")});
        EXPECT_EQ(status, 0) << printed;
        EXPECT_EQ(printed, expected + "\n");
        EXPECT_TRUE(device->waitForMessage(expected, 6));
        EXPECT_TRUE(read((std::string(name) + "-answer").c_str()).contains(name))
            << "the tool answered with the task list";
        const auto state = savedState();
        ASSERT_TRUE(state);
        const auto& tasks = state->tasks();
        EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [&](const DeckTask& t) {
            return t.title == std::string(name) + " task";
        }));
    }
}

}  // namespace
}  // namespace velmora
