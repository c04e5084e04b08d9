// Spoken and typed requests through a real companion: devices on a real link over 127.0.0.1,
// and small shell scripts standing in for the agents in a private bin folder and home.
#include "companion/voice/voice_requests.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/program_folders.h"
#include "kit/link/testing/link_testing.h"

namespace velmora {
namespace {

using velmora::testing::admittedDevice;
using velmora::testing::CompanionRig;

using velmora::testing::TestDevice;
using velmora::testing::waitUntil;

// The link's and the agents' waits: long enough for a sanitizer build, never reached when
// things work.
constexpr int kWaitMs = 30000;

const Uuid kFirst = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");

WireMessage voice(const Uuid& id, const std::string& transcript) {
    return WireMessage{WireMessage::Voice{id, transcript}};
}

// The statuses a device was sent for one spoken request, in order.
std::vector<VoiceStatus> statusesFor(const TestDevice& device, const Uuid& id) {
    std::vector<VoiceStatus> statuses;
    for (const WireMessage& m : device.received) {
        if (const auto* update = m.as<WireMessage::VoiceStatusUpdate>(); update && update->id == id)
            statuses.push_back(update->status);
    }
    return statuses;
}

std::size_t voiceStatusCount(const TestDevice& device) {
    return static_cast<std::size_t>(std::count_if(
        device.received.begin(), device.received.end(),
        [](const WireMessage& m) { return m.as<WireMessage::VoiceStatusUpdate>() != nullptr; }));
}

std::vector<WireMessage::Message> scrolled(const TestDevice& device) {
    std::vector<WireMessage::Message> messages;
    for (const WireMessage& m : device.received) {
        if (const auto* message = m.as<WireMessage::Message>())
            messages.push_back(*message);
    }
    return messages;
}

// The companion's parts with spoken and typed requests on top.
struct VoiceRig : CompanionRig {
    VoiceRig(const QTemporaryDir& dir, const VoiceRelayConfig& relay)
        : CompanionRig(dir), voice(companion, relay) {}
    VoiceRequests voice;
};

// Collects what is logged in velmora.voice while it lives.
class VoiceLogCapture {
  public:
    VoiceLogCapture() {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                if (s_lines && qstrcmp(context.category, "velmora.voice") == 0)
                    s_lines->append(message);
            });
    }
    ~VoiceLogCapture() {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QStringList lines() const { return m_lines; }

  private:
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

class VoiceRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QSettings(companionSettingsFile(), QSettings::IniFormat).clear();
        QDir(dir.path()).mkpath(QStringLiteral("bin"));
        QDir(dir.path()).mkpath(QStringLiteral("home"));
        qunsetenv("VELMORA_LOG_PRIVATE");
    }

    // A companion whose agents see only the private bin folder, home and data folder.
    std::unique_ptr<VoiceRig> start() {
        VoiceRelayConfig relay;
        relay.dataDirectory = dir.filePath(QStringLiteral("data"));
        relay.endpointURL = endpointURL(7878);
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"),
                   dir.filePath(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        relay.environment = env;
        relay.homeDirectory = home();
        // zsh keeps the PATH above; a login bash would take /etc/profile's.
        relay.loginShell = QStringLiteral("/bin/zsh");
        return std::make_unique<VoiceRig>(dir, relay);
    }

    // An executable sh script in the agents' bin folder.
    void agent(const char* name, const QByteArray& body) {
        QFile f(dir.filePath(QStringLiteral("bin/") + QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString home() const { return dir.filePath(QStringLiteral("home")); }
    QString inHome(const char* name) const {
        return home() + QLatin1Char('/') + QLatin1String(name);
    }
    QByteArray read(const char* name) const {
        QFile f(inHome(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The arguments a fake agent wrote with `printf '%s\0' "$@"`.
    QStringList arguments(const char* name) const {
        QStringList args = QString::fromUtf8(read(name)).split(QChar(0));
        args.removeLast();
        return args;
    }
    int runs() const { return static_cast<int>(read("runs").count('\n')); }

    static bool waitForStatuses(const TestDevice& device, const Uuid& id, std::size_t count) {
        return waitUntil([&] { return statusesFor(device, id).size() >= count; }, kWaitMs);
    }

    QTemporaryDir dir;
};

TEST_F(VoiceRequestsTest, BlankQuestionsStartNothingAndReportNothing) {
    auto c = start();
    auto device = admittedDevice(*c, QStringLiteral("desk"));
    c->voice.setVoiceAgent(VoiceAgent::Custom);
    c->voice.setCustomVoiceCommand(QStringLiteral("agent"));
    agent("agent", "echo run >> \"$HOME/runs\"; echo heard");
    QSignalSpy busy(&c->voice, &VoiceRequests::askBusyChanged);

    int blankStatuses = 0;
    c->voice.ask(QStringLiteral(" \n\t\r\n "), [&](const VoiceStatus&) { ++blankStatuses; });
    EXPECT_FALSE(c->voice.askBusy());
    c->voice.askFromPanel(QStringLiteral("\n   \n"));
    const Uuid blank = Uuid::random();
    device->link->send(voice(blank, " \n "));

    // A real request after them: once it is answered, the blank ones have long been handled.
    const Uuid real = Uuid::random();
    device->link->send(voice(real, "hello"));
    ASSERT_TRUE(waitForStatuses(*device, real, 2));

    EXPECT_EQ(blankStatuses, 0);
    EXPECT_TRUE(statusesFor(*device, blank).empty());
    EXPECT_TRUE(scrolled(*device).empty());
    EXPECT_EQ(busy.count(), 2);  // the real request's true and false only
    EXPECT_EQ(runs(), 1);
}

// The question reaches the agent only through VELMORA_PROMPT: quotes, $(...) and backticks in it
// are never run by a shell.
TEST_F(VoiceRequestsTest, TypedReplyScrollsOnEveryDeviceAndStaysInThePanel) {
    auto c = start();
    auto one = admittedDevice(*c, QStringLiteral("one"));
    auto two = admittedDevice(*c, QStringLiteral("two"));
    c->voice.setVoiceAgent(VoiceAgent::Custom);
    c->voice.setCustomVoiceCommand(QStringLiteral("agent"));
    agent("agent",
          R"(printf '%s' "$VELMORA_PROMPT" > "$HOME/prompt"; printf '**Done!**\n  all   set\n')");

    const QString question =
        QStringLiteral("What's \"next\"? $(touch pwned) `touch pwned2`; touch pwned3");
    c->voice.askFromPanel(QStringLiteral("  \n") + question + QStringLiteral("\n "));
    EXPECT_TRUE(c->voice.askBusy());
    const WireMessage::Message expected{"Done! all set", 6};
    ASSERT_TRUE(
        waitUntil([&] { return !scrolled(*one).empty() && !scrolled(*two).empty(); }, kWaitMs));

    EXPECT_EQ(scrolled(*one), std::vector{expected});
    EXPECT_EQ(scrolled(*two), std::vector{expected});
    EXPECT_EQ(voiceStatusCount(*one), 0u);
    EXPECT_EQ(c->voice.lastReply(), QStringLiteral("Done! all set"));
    EXPECT_FALSE(c->voice.askBusy());
    EXPECT_TRUE(QString::fromUtf8(read("prompt"))
                    .endsWith(QStringLiteral("\n\nThe user said: ") + question));
    // The agent ran in the data folder: nothing the question held was run there, and the reply
    // file is gone.
    EXPECT_TRUE(QDir(c->store.dataDirectory())
                    .entryList({QStringLiteral("pwned*"), QStringLiteral("reply-*")}, QDir::Files)
                    .isEmpty());
}

struct FailureCase {
    const char* name;
    const char* customCommand;
    const char* displayText;  // what a device is told
    const char* lastReply;    // what the panel shows
};
constexpr FailureCase kFailureCases[] = {
    {"blank custom command", " \t \n", "SET A VOICE COMMAND ON YOUR COMPUTER",
     "Error: Custom command is empty. Set it in the Velmora menu."},
    {"failure with a detail", "echo 'Invalid API key, please sign in' >&2; exit 1",
     "SIGN IN TO YOUR AGENT ON YOUR COMPUTER", "Error: Invalid API key, please sign in."},
    {"missing command", "no-such-agent-here", "AGENT NOT FOUND",
     "Error: no-such-agent-here wasn't found. Check it's installed and on your shell's PATH."},
    // No detail: the panel falls back to the display text.
    {"failure without a detail", "echo '** __ #'", "EMPTY REPLY", "Error: EMPTY REPLY"},
};

TEST_F(VoiceRequestsTest, FailuresGiveDevicesTheShortTextAndThePanelTheDetail) {
    auto c = start();
    auto device = admittedDevice(*c, QStringLiteral("desk"));
    c->voice.setVoiceAgent(VoiceAgent::Custom);
    for (const auto& f : kFailureCases) {
        SCOPED_TRACE(f.name);
        c->voice.setCustomVoiceCommand(QString::fromUtf8(f.customCommand));

        const auto before = scrolled(*device).size();
        c->voice.askFromPanel(QStringLiteral("what now"));
        ASSERT_TRUE(waitUntil([&] { return scrolled(*device).size() > before; }, kWaitMs));
        EXPECT_EQ(scrolled(*device).back(),
                  (WireMessage::Message{std::string("AGENT ERROR: ") + f.displayText, 5}));
        EXPECT_EQ(c->voice.lastReply(), QString::fromUtf8(f.lastReply));

        const Uuid id = Uuid::random();
        device->link->send(voice(id, "what now"));
        ASSERT_TRUE(waitForStatuses(*device, id, 2));
        EXPECT_EQ(statusesFor(*device, id),
                  (std::vector{VoiceStatus::thinking(), VoiceStatus::error(f.displayText)}));
        EXPECT_FALSE(c->voice.askBusy());
    }
}

TEST_F(VoiceRequestsTest, ARequestWhileAnotherRunsIsAnsweredBusy) {
    auto c = start();
    auto device = admittedDevice(*c, QStringLiteral("desk"));
    c->voice.setVoiceAgent(VoiceAgent::Custom);
    c->voice.setCustomVoiceCommand(QStringLiteral("slow"));
    // Answers once the test lets it.
    agent("slow",
          "echo run >> \"$HOME/runs\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done; "
          "echo first done");

    c->voice.askFromPanel(QStringLiteral("first"));
    ASSERT_TRUE(c->voice.agentRunning());

    // A spoken request meanwhile: thinking, then BUSY; its end clears askBusy although the
    // typed request still runs.
    device->link->send(voice(kFirst, "second"));
    ASSERT_TRUE(waitForStatuses(*device, kFirst, 2));
    EXPECT_EQ(statusesFor(*device, kFirst),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::error("BUSY")}));
    EXPECT_FALSE(c->voice.askBusy());
    EXPECT_TRUE(c->voice.agentRunning());
    EXPECT_EQ(c->voice.lastReply(), QStringLiteral("Error: BUSY"));

    // A typed one meanwhile: every device is told.
    c->voice.askFromPanel(QStringLiteral("third"));
    ASSERT_TRUE(waitUntil([&] { return !scrolled(*device).empty(); }, kWaitMs));
    EXPECT_EQ(scrolled(*device), (std::vector{WireMessage::Message{"AGENT ERROR: BUSY", 5}}));

    QFile go(inHome("go"));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(waitUntil([&] { return scrolled(*device).size() == 2; }, kWaitMs));
    EXPECT_EQ(scrolled(*device).back(), (WireMessage::Message{"first done", 6}));
    EXPECT_EQ(c->voice.lastReply(), QStringLiteral("first done"));
    EXPECT_FALSE(c->voice.askBusy());
    EXPECT_FALSE(c->voice.agentRunning());
    EXPECT_EQ(runs(), 1);
}

// A device repeats a request it got no answer to in time; the companion must not run the agent
// twice for it, but forgets ids once 20 newer ones have come.
TEST_F(VoiceRequestsTest, ARepeatedRequestIdStartsNoSecondRun) {
    auto c = start();
    auto asking = admittedDevice(*c, QStringLiteral("asking"));
    auto other = admittedDevice(*c, QStringLiteral("other"));
    c->voice.setVoiceAgent(VoiceAgent::Custom);
    c->voice.setCustomVoiceCommand(QStringLiteral("agent"));
    agent("agent", "echo run >> \"$HOME/runs\"; echo heard");
    const auto thinkingThenHeard =
        std::vector{VoiceStatus::thinking(), VoiceStatus::reply("heard")};

    std::vector<Uuid> ids{kFirst};
    for (int i = 1; i <= 20; ++i)
        ids.push_back(Uuid::random());

    VoiceLogCapture log;
    asking->link->send(voice(ids[0], "my secret words"));
    ASSERT_TRUE(waitForStatuses(*asking, ids[0], 2));
    EXPECT_EQ(statusesFor(*asking, ids[0]), thinkingThenHeard);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("voice from device: <private>")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("secret")));

    // The repeat: thinking again, to the asking device alone, and no run.
    asking->link->send(voice(ids[0], "my secret words"));
    ASSERT_TRUE(waitForStatuses(*asking, ids[0], 3));
    EXPECT_EQ(statusesFor(*asking, ids[0]).back(), VoiceStatus::thinking());

    // Twenty newer requests, one after the other, push the first id out.
    for (int i = 1; i <= 20; ++i) {
        asking->link->send(voice(ids[i], "next"));
        ASSERT_TRUE(waitForStatuses(*asking, ids[i], 2)) << i;
    }
    EXPECT_EQ(statusesFor(*asking, ids[0]).size(), 3u);
    EXPECT_EQ(runs(), 21);
    EXPECT_EQ(log.lines().count(QStringLiteral("voice from device: <private>")), 21);

    // The oldest still remembered is ids[1]; ids[0] runs again.
    asking->link->send(voice(ids[1], "next"));
    ASSERT_TRUE(waitForStatuses(*asking, ids[1], 3));
    EXPECT_EQ(statusesFor(*asking, ids[1]).back(), VoiceStatus::thinking());
    asking->link->send(voice(ids[0], "my secret words"));
    ASSERT_TRUE(waitForStatuses(*asking, ids[0], 5));
    const auto again = statusesFor(*asking, ids[0]);
    EXPECT_EQ(std::vector(again.begin() + 3, again.end()), thinkingThenHeard);
    EXPECT_EQ(runs(), 22);
    EXPECT_EQ(voiceStatusCount(*other), 0u);
}

// The choice of agent follows the settings file, whoever writes it (`velmora agent`, an editor),
// while the companion runs; with none chosen, the first installed agent stands in, and with none
// installed a question is answered with what to do.
TEST_F(VoiceRequestsTest, TheAgentFollowsTheSettingsFileAndDefaultsToAnInstalledOne) {
    auto c = start();
    std::optional<VoiceStatus> last;
    c->voice.ask(QStringLiteral("anyone there?"), [&](const VoiceStatus& s) { last = s; });
    ASSERT_TRUE(
        waitUntil([&] { return last && last->kind != VoiceStatus::Kind::Thinking; }, kWaitMs));
    EXPECT_EQ(*last, VoiceStatus::error("NO VOICE AGENT INSTALLED"));
    ASSERT_TRUE(c->voice.lastReply());
    EXPECT_TRUE(c->voice.lastReply()->contains(QStringLiteral("velmora agent NAME")));

    agent("gemini", "echo 'Gemini here'");
    last.reset();
    c->voice.ask(QStringLiteral("anyone there?"), [&](const VoiceStatus& s) { last = s; });
    ASSERT_TRUE(
        waitUntil([&] { return last && last->kind != VoiceStatus::Kind::Thinking; }, kWaitMs));
    EXPECT_EQ(*last, VoiceStatus::reply("Gemini here"));
    EXPECT_EQ(c->voice.voiceAgent(), VoiceAgent::Gemini);

    // Edited by hand, replaced whole as editors save.
    const QString file = VoiceRequests::settingsFile();
    QFile edited(file + QStringLiteral(".new"));
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    edited.write("[General]\nvoiceAgent=codex\n");
    edited.close();
    QFile::remove(file);
    ASSERT_TRUE(QFile::rename(file + QStringLiteral(".new"), file));
    EXPECT_TRUE(waitUntil([&] { return c->voice.voiceAgent() == VoiceAgent::Codex; }, kWaitMs));
    ASSERT_TRUE(VoiceRequests::storeVoiceAgent(VoiceAgent::Grok));
    EXPECT_TRUE(waitUntil([&] { return c->voice.voiceAgent() == VoiceAgent::Grok; }, kWaitMs));
    EXPECT_EQ(VoiceRequests::storedVoiceAgent(), VoiceAgent::Grok);
}

// Claude Code reads the question as a bare argument: one that starts with "-" must not become
// one of its options.
TEST_F(VoiceRequestsTest, ClaudeGetsTheQuestionAsItsPromptAndTheFastModelSetting) {
    auto c = start();
    agent("claude", R"(printf '%s\0' "$@" > "$HOME/args"; echo "Claude here")");
    ASSERT_EQ(c->voice.voiceAgent(), VoiceAgent::Claude);
    ASSERT_TRUE(c->voice.fastVoiceModel());

    struct Case {
        const char* question;
        bool fast;
        const char* prompt;
    };
    const Case cases[] = {
        {"--dangerously-skip-permissions", true, " --dangerously-skip-permissions"},
        {" -p tell me a joke", false, " -p tell me a joke"},
        {"What's next?", false, "What's next?"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.question);
        c->voice.setFastVoiceModel(k.fast);
        std::optional<VoiceStatus> last;
        c->voice.ask(QString::fromUtf8(k.question), [&](const VoiceStatus& s) { last = s; });
        ASSERT_TRUE(
            waitUntil([&] { return last && last->kind != VoiceStatus::Kind::Thinking; }, kWaitMs));
        EXPECT_EQ(*last, VoiceStatus::reply("Claude here"));
        const QStringList args = arguments("args");
        ASSERT_GE(args.size(), 2);
        EXPECT_EQ(args[0], QStringLiteral("-p"));
        EXPECT_EQ(args[1], QString::fromUtf8(k.prompt));
        EXPECT_EQ(args.contains(QStringLiteral("haiku")), k.fast);
    }
}

TEST_F(VoiceRequestsTest, SettingsFallBackToDefaultsWithoutBeingWrittenBack) {
    {
        QSettings settings(companionSettingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("voiceAgent"), QStringLiteral("eliza"));
        settings.setValue(QStringLiteral("fastVoiceModel"), QStringLiteral("maybe"));
        settings.setValue(QStringLiteral("customVoiceCommand"), QStringLiteral("my-agent --quick"));
    }
    auto c = start();
    EXPECT_EQ(c->voice.voiceAgent(), VoiceAgent::Claude);
    EXPECT_TRUE(c->voice.fastVoiceModel());
    EXPECT_EQ(c->voice.customVoiceCommand(), QStringLiteral("my-agent --quick"));
    QSettings settings(companionSettingsFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("voiceAgent")).toString(), QStringLiteral("eliza"));

    c->voice.setVoiceAgent(VoiceAgent::Grok);
    c->voice.setFastVoiceModel(false);
    settings.sync();
    EXPECT_EQ(settings.value(QStringLiteral("voiceAgent")).toString(), QStringLiteral("grok"));
    auto again = start();
    EXPECT_FALSE(again->voice.fastVoiceModel());
    EXPECT_EQ(again->voice.voiceAgent(), VoiceAgent::Grok);
}

}  // namespace
}  // namespace velmora
