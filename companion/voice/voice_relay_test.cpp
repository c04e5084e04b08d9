#include "companion/voice/voice_relay.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <memory>

#include "companion/agents/testing/agent_testing.h"
#include "companion/voice/voice_log.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Catch;
using testing::readAll;
using testing::readArguments;
using testing::Sandbox;
using Output = ProcessRunner::Output;

const QString kURL = QStringLiteral("http://127.0.0.1:7999/mcp");
// What a missing program's detail says, naming it.
QString notFoundDetail(const char* program) {
    return QString::fromUtf8(program) +
           QStringLiteral(" wasn't found. Check it's installed and on your shell's PATH.");
}

// ---- Reading a finished run -------------------------------------------------------------------

constexpr const char* kNoReplyFile = nullptr;
constexpr const char kMissingReplyFile[] = "<missing>";

struct OutcomeCase {
    const char* name;
    Output output;
    VoiceAgent agent;
    const char* replyFile;  // content, kNoReplyFile, or kMissingReplyFile
    RelayOutcome expected;
};

RelayOutcome fail(const char* display, std::optional<const char*> detail = std::nullopt) {
    return RelayOutcome::failure(QString::fromUtf8(display),
                                 detail ? std::optional(QString::fromUtf8(*detail)) : std::nullopt);
}

// The reply for the display and, when it differs, the reply as the agent wrote it.
RelayOutcome reply(const char* text, const char* agentText = nullptr) {
    return RelayOutcome::reply(
        QString::fromUtf8(text),
        agentText ? std::optional(QString::fromUtf8(agentText)) : std::nullopt);
}

Output out(int status, const char* standardOutput, const char* standardError,
           bool timedOut = false) {
    return {status, QString::fromUtf8(standardOutput), QString::fromUtf8(standardError), timedOut,
            false};
}

TEST(VoiceRelayOutcome, ReadsEachWayARunEnds) {
    const auto notFound = [](const char* program) {
        return (QString::fromUtf8(program) +
                QStringLiteral(" wasn't found. Check it's installed and on your shell's PATH."))
            .toStdString();
    };
    const std::string codexMissing = notFound("codex"), customMissing = notFound("my-agent"),
                      geminiMissing = notFound("gemini"),
                      plainMissing = notFound("The voice command");
    const OutcomeCase cases[] = {
        {"time-out wins over half an answer", out(SIGTERM, "Added mi", "", true),
         VoiceAgent::Claude, kNoReplyFile, fail("TIMED OUT")},
        {"codex not found", out(127, "", "zsh:1: command not found: codex\n"), VoiceAgent::Codex,
         kNoReplyFile, fail("CODEX NOT FOUND", codexMissing.c_str())},
        {"custom not found", out(127, "", "zsh:1: command not found: my-agent\n"),
         VoiceAgent::Custom, kNoReplyFile, fail("AGENT NOT FOUND", customMissing.c_str())},
        {"custom not found, silently", out(127, "", ""), VoiceAgent::Custom, kNoReplyFile,
         fail("AGENT NOT FOUND", plainMissing.c_str())},
        {"claude sign-in, any letter case", out(1, "", "Error: INVALID API KEY · Please run x\n"),
         VoiceAgent::Claude, kNoReplyFile,
         fail("SIGN IN TO CLAUDE ON YOUR COMPUTER",
              "Error: INVALID API KEY · Please run x. Run claude in a terminal and sign in.")},
        // The words may be on standard output while the line comes from standard error.
        {"codex sign-in on stdout", out(1, "Not logged in", "error: request failed\n"),
         VoiceAgent::Codex, kNoReplyFile,
         fail("SIGN IN TO CODEX ON YOUR COMPUTER",
              "error: request failed. Run codex login in a terminal.")},
        {"antigravity sign-in", out(1, "", "OAuth token expired"), VoiceAgent::Antigravity,
         kNoReplyFile,
         fail("SIGN IN TO ANTIGRAVITY ON YOUR COMPUTER",
              "OAuth token expired. Run agy in a terminal and sign in.")},
        {"grok sign-in", out(2, "", "please authenticate first"), VoiceAgent::Grok, kNoReplyFile,
         fail("SIGN IN TO GROK ON YOUR COMPUTER",
              "please authenticate first. Run grok login in a terminal.")},
        {"gemini sign-in",
         out(41, "", "Please set an Auth method in your settings.json or specify GEMINI_API_KEY\n"),
         VoiceAgent::Gemini, kNoReplyFile,
         fail("SIGN IN TO GEMINI ON YOUR COMPUTER",
              "Please set an Auth method in your settings.json or specify GEMINI_API_KEY. Run "
              "gemini in a terminal and sign in.")},
        {"copilot sign-in", out(1, "", "Error: No authentication information found.\n"),
         VoiceAgent::Copilot, kNoReplyFile,
         fail("SIGN IN TO COPILOT ON YOUR COMPUTER",
              "Error: No authentication information found. Run copilot login in a terminal.")},
        {"opencode sign-in", out(1, "", "ProviderAuthError: not logged in to anthropic\n"),
         VoiceAgent::OpenCode, kNoReplyFile,
         fail("SIGN IN TO OPENCODE ON YOUR COMPUTER",
              "ProviderAuthError: not logged in to anthropic. Run opencode auth login in a "
              "terminal.")},
        {"goose sign-in", out(1, "No provider configured. Run 'goose configure' first\n", ""),
         VoiceAgent::Goose, kNoReplyFile,
         fail("SIGN IN TO GOOSE ON YOUR COMPUTER",
              "No provider configured. Run 'goose configure' first. Run goose configure in a "
              "terminal.")},
        {"gemini not found", out(127, "", ""), VoiceAgent::Gemini, kNoReplyFile,
         fail("GEMINI NOT FOUND", geminiMissing.c_str())},
        {"custom sign-in", out(1, "", "you are not signed in"), VoiceAgent::Custom, kNoReplyFile,
         fail("SIGN IN TO YOUR AGENT ON YOUR COMPUTER", "you are not signed in.")},
        {"silent failure names the agent", out(2, "", ""), VoiceAgent::Claude, kNoReplyFile,
         fail("CLAUDE CODE EXITED WITH STATUS 2", "Claude Code exited with status 2.")},
        {"last line when none says why, trimmed, cleaned for display",
         out(1, "", "warning: slow\n  **Model overloaded**\t\n\n"), VoiceAgent::Claude,
         kNoReplyFile, fail("MODEL OVERLOADED", "**Model overloaded**.")},
        // Copilot names the reason first and then advice as bullets; the reason is the line.
        {"the line that says why wins over bullets",
         out(1, "",
             "No authentication information found.\n\nTo sign in:\n  • run copilot login\n"
             "  • set GH_TOKEN\n"),
         VoiceAgent::Copilot, kNoReplyFile,
         fail("SIGN IN TO COPILOT ON YOUR COMPUTER",
              "No authentication information found. Run copilot login in a terminal.")},
        {"colour codes never reach the display",
         out(1, "", "\x1b[91m\x1b[1mError: \x1b[0mUnexpected server response\x1b[0m\n"),
         VoiceAgent::OpenCode, kNoReplyFile,
         fail("ERROR: UNEXPECTED SERVER RESPONSE", "Error: Unexpected server response.")},
        {"colour codes leave a reply", out(0, "\x1b]0;opencode\x07\x1b[1mAdded milk\x1b[0m\n", ""),
         VoiceAgent::OpenCode, kNoReplyFile, reply("Added milk")},
        {"standard output when standard error is blank",
         out(3, "first\nrate_limited: try later\n", " \n"), VoiceAgent::Custom, kNoReplyFile,
         fail("RATELIMITED: TRY LATER", "rate_limited: try later.")},
        {"start failure", out(-1, "", "execve: No such file or directory"), VoiceAgent::Custom,
         kNoReplyFile,
         fail("EXECVE: NO SUCH FILE OR DIRECTORY", "execve: No such file or directory.")},
        {"markdown removed", out(0, "**Done!**\n", ""), VoiceAgent::Claude, kNoReplyFile,
         reply("Done!", "**Done!**")},
        {"lines joined", out(0, "Added\n  milk\n\nto your list\n", ""), VoiceAgent::Codex,
         kNoReplyFile, reply("Added milk to your list", "Added\n  milk\n\nto your list")},
        {"only marks and space", out(0, " ** \n # _ \n", "noise"), VoiceAgent::Claude, kNoReplyFile,
         fail("EMPTY REPLY")},
        {"grok: last line with text", out(0, "Thinking...\n\n  \nAdded milk.\n", ""),
         VoiceAgent::Grok, kNoReplyFile, reply("Added milk.")},
        {"grok: nothing but blanks", out(0, " \n\t\n", ""), VoiceAgent::Grok, kNoReplyFile,
         fail("EMPTY REPLY")},
        {"others keep every line", out(0, "Thinking...\n\nAdded milk.\n", ""), VoiceAgent::Codex,
         kNoReplyFile, reply("Thinking... Added milk.", "Thinking...\n\nAdded milk.")},
        {"reply file wins over stdout", out(0, "log noise\n", ""), VoiceAgent::Codex,
         "From the *file*", reply("From the file", "From the *file*")},
        {"empty reply file: stdout", out(0, "From stdout", ""), VoiceAgent::Custom, "",
         reply("From stdout")},
        {"reply file never written: stdout", out(0, "From stdout", ""), VoiceAgent::Custom,
         kMissingReplyFile, reply("From stdout")},
    };
    Sandbox box;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QString> replyFile;
        if (c.replyFile) {
            replyFile = box.path(QStringLiteral("reply.txt"));
            QFile::remove(*replyFile);
            if (c.replyFile != kMissingReplyFile) {
                QFile f(*replyFile);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(c.replyFile);
            }
        }
        EXPECT_EQ(VoiceRelay::outcome(c.output, c.agent, replyFile), c.expected);
    }
}

TEST(VoiceRelayOutcome, CleanReplyCountsUserPerceivedCharacters) {
    const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");  // one character, 4 units
    const QString accented = QStringLiteral("e\u0301");             // one character, 2 units
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {"markdown marks", QStringLiteral("**Done!** `code` # head > quote _x_"),
         QStringLiteral("Done! code head quote x")},
        {"white space runs", QStringLiteral("\n a\n\n b\t\u00A0c \r\n"), QStringLiteral("a b c")},
        {"160 kept", QString(160, QLatin1Char('a')), QString(160, QLatin1Char('a'))},
        {"161 cut", QString(161, QLatin1Char('a')),
         QString(157, QLatin1Char('a')) + QStringLiteral("...")},
        {"200 cut", QString(200, QLatin1Char('a')),
         QString(157, QLatin1Char('a')) + QStringLiteral("...")},
        {"160 emoji kept", thumbs.repeated(160), thumbs.repeated(160)},
        {"200 emoji cut whole", thumbs.repeated(200), thumbs.repeated(157) + QStringLiteral("...")},
        {"combining marks cut whole", accented.repeated(161),
         accented.repeated(157) + QStringLiteral("...")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceRelay::cleanReply(c.text), c.expected);
    }
}

// ---- Runs with real programs ------------------------------------------------------------------

// Collects the lines logged in velmora.voice while it lives.
class LogCapture {
  public:
    LogCapture() {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                if (s_lines && qstrcmp(context.category, "velmora.voice") == 0)
                    s_lines->append(message);
            });
    }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    const QStringList& lines() const { return m_lines; }

  private:
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

class VoiceRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(box.isValid());
        // Read by interactive shells only, so by the probe and by no agent run.
        writeFile(box.home() + QStringLiteral("/.zshrc"), "echo probe >> \"$HOME/probes\"\n");
        makeRelay();
    }

    VoiceRelayConfig config() const {
        VoiceRelayConfig c;
        c.dataDirectory = box.data();
        c.endpointURL = kURL;
        c.environment = box.environment();
        c.homeDirectory = box.home();
        c.loginShell = QStringLiteral("/bin/zsh");
        c.geminiSystemSettings = box.home() + QStringLiteral("/etc/gemini-cli/settings.json");
        c.probeTimeout = 20s;
        c.claudeTimeout = 20s;
        c.commandTimeout = 20s;
        c.killGrace = 100ms;
        return c;
    }
    void makeRelay(std::optional<VoiceRelayConfig> c = std::nullopt) {
        relay = std::make_unique<VoiceRelay>(c.value_or(config()));
    }

    static void writeFile(const QString& path, const QByteArray& content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    QString fakeAgent(const QString& name, const QByteArray& body) const {
        return box.writeScript(box.bin(), name, body);
    }
    int probes() const { return int(readAll(box.home() + QStringLiteral("/probes")).count('\n')); }
    QStringList replyFilesLeft() const {
        return QDir(box.data()).entryList({QStringLiteral("reply-*")}, QDir::Files);
    }

    RelayOutcome claude(const QString& question, bool fast = false) {
        QObject context;
        Catch<RelayOutcome> result;
        relay->runClaude(question, fast, &context, result.callback());
        EXPECT_FALSE(result.caught()) << "answered from inside runClaude()";
        return result.wait().value_or(fail("NO ANSWER"));
    }
    RelayOutcome command(const QString& commandLine, const QString& question, VoiceAgent agent) {
        QObject context;
        Catch<RelayOutcome> result;
        relay->runCommand(commandLine, question, agent, &context, result.callback());
        EXPECT_FALSE(result.caught()) << "answered from inside runCommand()";
        return result.wait().value_or(fail("NO ANSWER"));
    }
    RelayOutcome fixed(VoiceAgent agent, const QString& question) {
        return command(fixedCommandLine(agent).value(), question, agent);
    }

    Sandbox box;
    std::unique_ptr<VoiceRelay> relay;
};

QStringList claudeArguments(const QString& question, const QString& config, bool fast) {
    QStringList args = {QStringLiteral("-p"),
                        question,
                        QStringLiteral("--mcp-config"),
                        config,
                        QStringLiteral("--strict-mcp-config"),
                        QStringLiteral("--tools"),
                        QString(),
                        QStringLiteral("--allowedTools"),
                        QStringLiteral("mcp__velmora"),
                        QStringLiteral("--append-system-prompt"),
                        agentInstructions(),
                        QStringLiteral("--output-format"),
                        QStringLiteral("text")};
    if (fast)
        args << QStringLiteral("--model") << QStringLiteral("haiku");
    return args;
}

// claude lives where only the user's login shell looks (~/.zprofile adds it to PATH): the probe
// must find it and hand that PATH on; a second run must not probe again.
TEST_F(VoiceRelayTest, ClaudeRunsWithItsArgumentsAndTheProbeRunsOnce) {
    const QString agents = box.makeDir(QStringLiteral("home/agents"));
    writeFile(box.home() + QStringLiteral("/.zprofile"),
              "export PATH=\"$HOME/agents:$PATH\"\necho 'welcome, login shell'\n");
    const QString fake = box.writeScript(agents, QStringLiteral("claude"), R"(
printf '%s\0' "$@" > "$HOME/claude-args"
pwd > "$HOME/claude-pwd"
printf '%s' "$PATH" > "$HOME/claude-path"
printf '**Done!** Added\n  milk.\n'
)");
    const QString mcpConfig = box.data() + QStringLiteral("/mcp.json");

    EXPECT_EQ(claude(QStringLiteral("Add milk"), true),
              reply("Done! Added milk.", "**Done!** Added\n  milk."));
    EXPECT_EQ(readArguments(box.home() + QStringLiteral("/claude-args")),
              claudeArguments(QStringLiteral("Add milk"), mcpConfig, true));
    EXPECT_EQ(readAll(box.home() + QStringLiteral("/claude-pwd")).trimmed(), box.data().toUtf8());
    EXPECT_EQ(relay->claudePath(), fake);
    ASSERT_TRUE(relay->shellPath());
    EXPECT_TRUE(relay->shellPath()->startsWith(agents + QLatin1Char(':')));
    EXPECT_EQ(QString::fromUtf8(readAll(box.home() + QStringLiteral("/claude-path"))),
              *relay->shellPath());
    EXPECT_EQ(readAll(mcpConfig), mcpConfigJson(kURL));

    EXPECT_EQ(claude(QStringLiteral("And bread"), false),
              reply("Done! Added milk.", "**Done!** Added\n  milk."));
    EXPECT_EQ(readArguments(box.home() + QStringLiteral("/claude-args")),
              claudeArguments(QStringLiteral("And bread"), mcpConfig, false));
    EXPECT_EQ(probes(), 1);
}

// Not on the login shell's PATH, but where its installers put it. A cached path that stops
// being executable is looked up again rather than run.
TEST_F(VoiceRelayTest, FindsClaudeInItsInstallPlacesAndNoticesWhenItMoves) {
    const QString local = box.writeScript(box.home() + QStringLiteral("/.local/bin"),
                                          QStringLiteral("claude"), "echo from local bin");
    EXPECT_EQ(claude(QStringLiteral("hi")), reply("from local bin"));
    EXPECT_EQ(relay->claudePath(), local);

    QFile::remove(local);
    const QString moved = box.writeScript(box.home() + QStringLiteral("/.claude/local"),
                                          QStringLiteral("claude"), "echo from claude local");
    EXPECT_EQ(claude(QStringLiteral("hi")), reply("from claude local"));
    EXPECT_EQ(relay->claudePath(), moved);
    EXPECT_EQ(probes(), 2);
}

TEST_F(VoiceRelayTest, NoClaudeAnywhereIsClaudeCliNotFound) {
    for (const char* place : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
        if (QFileInfo(QLatin1String(place)).isExecutable())
            GTEST_SKIP() << "this machine has " << place;
    }
    EXPECT_EQ(claude(QStringLiteral("hi")), fail("CLAUDE CLI NOT FOUND"));
    EXPECT_EQ(relay->claudePath(), std::nullopt);
}

// codex, agy and grok are started by their fixed command lines through zsh; these fakes show
// the argument vectors those lines produce, quotes and backslashes included.
TEST_F(VoiceRelayTest, FixedCommandLinesGiveEachAgentTheseArguments) {
    fakeAgent(QStringLiteral("codex"), R"(
printf '%s\0' "$@" > "$HOME/codex-args"
while [ $# -gt 0 ]; do
  if [ "$1" = -o ]; then printf 'Answer from the *file*' > "$2"; fi
  shift
done
echo 'progress noise on stdout'
)");
    fakeAgent(QStringLiteral("agy"), R"(
printf '%s\0' "$@" > "$HOME/agy-args"
echo 'Done.'
)");
    fakeAgent(QStringLiteral("grok"), R"(
printf '%s\0' "$@" > "$HOME/grok-args"
printf 'Thinking about it...\n\n   \nAdded milk.\n'
)");
    const QString question = QStringLiteral("Add milk");
    const QString prompt = commandPrompt(question);
    // The person's own Codex servers are switched off by name; velmora is given afresh.
    box.makeDir(QStringLiteral("home/.codex"));
    writeFile(box.home() + QStringLiteral("/.codex/config.toml"),
              "model = \"o4\"\n[mcp_servers.github]\ncommand = \"gh-mcp\"\n"
              "[mcp_servers.github.env]\nTOKEN = \"x\"\n[ mcp_servers.\"docs-2\" ]\n"
              "url = \"https://docs.example/mcp\"\n[mcp_servers.velmora]\nurl = \"old\"\n"
              "[profiles.fast]\n");

    EXPECT_EQ(fixed(VoiceAgent::Codex, question),
              reply("Answer from the file", "Answer from the *file*"));
    QStringList codexArgs = readArguments(box.home() + QStringLiteral("/codex-args"));
    ASSERT_EQ(codexArgs.size(), 42);
    const QString replyFile = codexArgs[40];
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^reply-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                          "[0-9A-F]{12}\\.txt$"))
            .match(QFileInfo(replyFile).fileName())
            .hasMatch())
        << replyFile.toStdString();
    EXPECT_EQ(QFileInfo(replyFile).absolutePath(), box.data());
    QStringList offTools;
    for (const char* feature :
         {"shell_tool", "unified_exec", "multi_agent", "goals", "view_image", "apps", "plugins",
          "image_generation", "browser_use", "computer_use", "tool_suggest"})
        offTools << QStringLiteral("--disable") << QString::fromLatin1(feature);
    EXPECT_EQ(
        codexArgs,
        (QStringList{QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"),
                     QStringLiteral("--ephemeral"), QStringLiteral("-s"),
                     QStringLiteral("read-only"), QStringLiteral("--color"),
                     QStringLiteral("never")} +
         offTools +
         QStringList{QStringLiteral("-c"), QStringLiteral("web_search=\"disabled\""),
                     QStringLiteral("-c"), QStringLiteral("mcp_servers.github.enabled=false"),
                     QStringLiteral("-c"), QStringLiteral("mcp_servers.docs-2.enabled=false"),
                     QStringLiteral("-c"),
                     QStringLiteral("mcp_servers.velmora.url=\"") + kURL + QStringLiteral("\""),
                     QStringLiteral("-c"),
                     QStringLiteral("mcp_servers.velmora.default_tools_approval_"
                                    "mode=\"approve\""),
                     QStringLiteral("-o"), replyFile, prompt}));
    EXPECT_FALSE(QFile::exists(replyFile));

    EXPECT_EQ(fixed(VoiceAgent::Antigravity, question), reply("Done."));
    EXPECT_EQ(readArguments(box.home() + QStringLiteral("/agy-args")),
              (QStringList{QStringLiteral("-p"), prompt, QStringLiteral("--settings"),
                           QStringLiteral(R"js({"permissions":{"allow":["mcp(velmora/*)"]}})js")}));

    EXPECT_EQ(fixed(VoiceAgent::Grok, question), reply("Added milk."));
    EXPECT_EQ(readArguments(box.home() + QStringLiteral("/grok-args")),
              (QStringList{QStringLiteral("-p"), prompt, QStringLiteral("--output-format"),
                           QStringLiteral("plain"), QStringLiteral("--permission-mode"),
                           QStringLiteral("dontAsk"), QStringLiteral("--allow"),
                           QStringLiteral("mcp__velmora")}));
    EXPECT_EQ(replyFilesLeft(), QStringList());
}

// The agents most people run from a terminal: each once, without questions, only velmora's
// tools; the environment variables opencode reads its permissions from and Gemini CLI its system
// settings from are set for each alone, Gemini's only while the system has no settings file of
// its own.
TEST_F(VoiceRelayTest, TerminalAgentsRunOnceWithOnlyVelmorasTools) {
    for (const char* name : {"gemini", "copilot", "opencode", "goose"}) {
        fakeAgent(QString::fromLatin1(name),
                  QByteArray("printf '%s\\0' \"$@\" > \"$HOME/") + name +
                      "-args\"\nprintf '%s' "
                      "\"$OPENCODE_CONFIG_CONTENT|$GOOSE_MODE|$GEMINI_CLI_SYSTEM_SETTINGS_PATH\" > "
                      "\"$HOME/" +
                      name + "-env\"\necho 'Added milk.'\n");
    }
    const QString question = QStringLiteral("Add milk");
    const QString prompt = commandPrompt(question);
    const auto args = [&](const char* name) {
        return readArguments(box.home() + QLatin1Char('/') + QLatin1String(name) +
                             QStringLiteral("-args"));
    };
    const auto env = [&](const char* name) {
        return QString::fromUtf8(
            readAll(box.home() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral("-env")));
    };
    EXPECT_EQ(fixed(VoiceAgent::Gemini, question), reply("Added milk."));
    EXPECT_EQ(args("gemini"),
              (QStringList{QStringLiteral("-p"), prompt, QStringLiteral("--skip-trust"),
                           QStringLiteral("--allowed-mcp-server-names"), QStringLiteral("velmora"),
                           QStringLiteral("-e"), QStringLiteral("none"),
                           QStringLiteral("--output-format"), QStringLiteral("text")}));
    const QString geminiSettings = box.data() + QStringLiteral("/gemini-settings.json");
    EXPECT_EQ(env("gemini"), QStringLiteral("||") + geminiSettings);
    EXPECT_EQ(readAll(geminiSettings), geminiRunSettingsJson());
    EXPECT_EQ(
        QFile(geminiSettings).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    // An administrator's system settings stay in force.
    QDir().mkpath(box.home() + QStringLiteral("/etc/gemini-cli"));
    QFile system(box.home() + QStringLiteral("/etc/gemini-cli/settings.json"));
    ASSERT_TRUE(system.open(QIODevice::WriteOnly));
    system.close();
    EXPECT_EQ(fixed(VoiceAgent::Gemini, question), reply("Added milk."));
    EXPECT_EQ(env("gemini"), QStringLiteral("||"));
    EXPECT_EQ(fixed(VoiceAgent::Copilot, question), reply("Added milk."));
    EXPECT_EQ(args("copilot"),
              (QStringList{QStringLiteral("-p"), prompt, QStringLiteral("--available-tools"),
                           QStringLiteral("velmora"), QStringLiteral("--allow-tool"),
                           QStringLiteral("velmora"), QStringLiteral("--disable-builtin-mcps"),
                           QStringLiteral("--no-ask-user"), QStringLiteral("--no-color"),
                           QStringLiteral("-s")}));
    EXPECT_EQ(fixed(VoiceAgent::OpenCode, question), reply("Added milk."));
    EXPECT_EQ(args("opencode"), (QStringList{QStringLiteral("run"), prompt}));
    EXPECT_EQ(env("opencode"),
              QStringLiteral(R"js({"permission":{"*":"deny","velmora_*":"allow"}}||)js"));
    EXPECT_EQ(fixed(VoiceAgent::Goose, question), reply("Added milk."));
    EXPECT_EQ(args("goose"), (QStringList{QStringLiteral("run"), QStringLiteral("--no-session"),
                                          QStringLiteral("--no-profile"), QStringLiteral("--quiet"),
                                          QStringLiteral("--with-streamable-http-extension"), kURL,
                                          QStringLiteral("--text"), prompt}));
    EXPECT_EQ(env("goose"), QStringLiteral("|auto|"));
    EXPECT_EQ(replyFilesLeft(), QStringList());
}

// What a command sees: the companion's environment (not the test process's), the login shell's
// PATH and the four variables; the reply file does not exist yet and is gone afterwards.
TEST_F(VoiceRelayTest, CommandSeesTheCompanionEnvironmentAndTheFourVariables) {
    qputenv("VELMORA_TEST_LEAK", "leaked");
    VoiceRelayConfig c = config();
    c.environment.insert(QStringLiteral("COMPANION_ONLY"), QStringLiteral("yes"));
    makeRelay(c);
    const QString line = QStringLiteral(
        R"(env -0 > "$HOME/seen-env"; [ -e "$VELMORA_REPLY_FILE" ] && touch "$HOME/existed"; )"
        R"(printf 'Seen.' > "$VELMORA_REPLY_FILE"; echo stdout noise)");

    EXPECT_EQ(command(line, QStringLiteral("What do you see?"), VoiceAgent::Custom),
              reply("Seen."));
    qunsetenv("VELMORA_TEST_LEAK");

    QMap<QString, QString> seen;
    for (const QByteArray& entry : readAll(box.home() + QStringLiteral("/seen-env")).split('\0')) {
        const qsizetype eq = entry.indexOf('=');
        if (eq > 0)
            seen.insert(QString::fromUtf8(entry.left(eq)), QString::fromUtf8(entry.mid(eq + 1)));
    }
    EXPECT_EQ(seen.value(QStringLiteral("VELMORA_PROMPT")),
              commandPrompt(QStringLiteral("What do you see?")));
    EXPECT_EQ(seen.value(QStringLiteral("VELMORA_MCP_URL")), kURL);
    EXPECT_EQ(seen.value(QStringLiteral("VELMORA_MCP_CONFIG")),
              box.data() + QStringLiteral("/mcp.json"));
    EXPECT_EQ(QFileInfo(seen.value(QStringLiteral("VELMORA_REPLY_FILE"))).absolutePath(),
              box.data());
    EXPECT_EQ(seen.value(QStringLiteral("COMPANION_ONLY")), QStringLiteral("yes"));
    EXPECT_EQ(seen.value(QStringLiteral("PATH")), relay->shellPath().value_or(QString()));
    EXPECT_FALSE(seen.contains(QStringLiteral("VELMORA_TEST_LEAK")));
    EXPECT_FALSE(QFile::exists(box.home() + QStringLiteral("/existed")));
    EXPECT_EQ(replyFilesLeft(), QStringList());
    EXPECT_EQ(probes(), 1);
}

// An agent that prints without end is stopped at the output bound with a sentence, and one that
// prints colour codes around its answer is answered without them, on the display and in full.
TEST_F(VoiceRelayTest, AgentsThatPrintTooMuchOrInColourAreBounded) {
    EXPECT_EQ(command(QStringLiteral("yes 'Added milk to your list'"), QStringLiteral("hi"),
                      VoiceAgent::Custom),
              fail("AGENT PRINTED TOO MUCH",
                   "Custom command printed more than 4 MiB and was stopped. Run it in a terminal "
                   "to see why."));
    const RelayOutcome coloured =
        command(QStringLiteral(R"(printf '\033[1mAdded\033[0m *milk*\n\033]0;t\007')"),
                QStringLiteral("hi"), VoiceAgent::Custom);
    EXPECT_EQ(coloured, reply("Added milk", "Added *milk*"));
}

TEST_F(VoiceRelayTest, ProgramsThatFailAreNamedAndExplained) {
    fakeAgent(QStringLiteral("codex"), "echo 'codex: missing runtime' >&2; exit 127");
    EXPECT_EQ(fixed(VoiceAgent::Codex, QStringLiteral("hi")),
              RelayOutcome::failure(QStringLiteral("CODEX NOT FOUND"), notFoundDetail("codex")));
    // zsh itself reports a command it cannot find with 127.
    EXPECT_EQ(
        command(QStringLiteral("no-such-agent --ask \"$VELMORA_PROMPT\""), QStringLiteral("hi"),
                VoiceAgent::Custom),
        RelayOutcome::failure(QStringLiteral("AGENT NOT FOUND"), notFoundDetail("no-such-agent")));

    fakeAgent(QStringLiteral("claude"),
              "echo 'starting' ; echo 'Invalid API key · Please run /login' >&2; exit 1");
    EXPECT_EQ(claude(QStringLiteral("hi")),
              fail("SIGN IN TO CLAUDE ON YOUR COMPUTER",
                   "Invalid API key · Please run /login. Run claude in a terminal and sign in."));
}

// An agent that overruns is stopped, even one that ignores SIGTERM, and its half answer dropped.
TEST_F(VoiceRelayTest, AgentsPastTheirLimitTimeOut) {
    VoiceRelayConfig c = config();
    c.claudeTimeout = 300ms;
    c.commandTimeout = 300ms;
    makeRelay(c);
    fakeAgent(QStringLiteral("claude"), "echo 'Added mi'; exec sleep 30");
    EXPECT_EQ(claude(QStringLiteral("hi")), fail("TIMED OUT"));
    EXPECT_EQ(command(QStringLiteral("trap '' TERM; echo 'half an answer'; sleep 30; echo late"),
                      QStringLiteral("hi"), VoiceAgent::Custom),
              fail("TIMED OUT"));
    EXPECT_EQ(replyFilesLeft(), QStringList());
}

TEST_F(VoiceRelayTest, UnwritableDataFolderIsCantWriteMcpConfig) {
    VoiceRelayConfig c = config();
    c.dataDirectory = box.path(QStringLiteral("no-such-folder/data"));
    makeRelay(c);
    fakeAgent(QStringLiteral("claude"), "echo 'should not run' > \"$HOME/ran\"");
    EXPECT_EQ(claude(QStringLiteral("hi")), fail("CAN'T WRITE MCP CONFIG"));
    EXPECT_EQ(
        command(QStringLiteral("touch \"$HOME/ran\""), QStringLiteral("hi"), VoiceAgent::Custom),
        fail("CAN'T WRITE MCP CONFIG"));
    EXPECT_FALSE(QFile::exists(box.home() + QStringLiteral("/ran")));
}

// The user's words reach agents as data only: through VELMORA_PROMPT or as one argument. Nothing
// in them may run, expand or split, however long they are.
TEST_F(VoiceRelayTest, WordsAreNeverParsedByAShell) {
    const QString marker = box.path(QStringLiteral("pwned"));
    const QString words =
        QStringLiteral(
            "it's \"quoted\"; touch %1-1; $(touch %1-2) `touch %1-3` ${HOME} $((6*7)) "
            "\\\" ' \n$(touch %1-4)\n|| touch %1-5 & ")
            .arg(marker) +
        QString(100 * 1024, QLatin1Char('w'));
    fakeAgent(QStringLiteral("claude"), R"(printf '%s' "$2" > "$HOME/claude-question"; echo ok)");
    fakeAgent(QStringLiteral("codex"), R"(
for last; do :; done
printf '%s' "$last" > "$HOME/codex-prompt"; echo ok
)");
    fakeAgent(QStringLiteral("grok"), R"(printf '%s' "$2" > "$HOME/grok-prompt"; echo ok)");

    EXPECT_EQ(claude(words), reply("ok"));
    EXPECT_EQ(QString::fromUtf8(readAll(box.home() + QStringLiteral("/claude-question"))), words);
    EXPECT_EQ(fixed(VoiceAgent::Codex, words), reply("ok"));
    EXPECT_EQ(QString::fromUtf8(readAll(box.home() + QStringLiteral("/codex-prompt"))),
              commandPrompt(words));
    EXPECT_EQ(fixed(VoiceAgent::Grok, words), reply("ok"));
    EXPECT_EQ(QString::fromUtf8(readAll(box.home() + QStringLiteral("/grok-prompt"))),
              commandPrompt(words));
    EXPECT_EQ(command(QStringLiteral(R"(printf '%s' $VELMORA_PROMPT > "$HOME/custom-prompt"; )"
                                     R"(echo ok)"),
                      words, VoiceAgent::Custom),
              reply("ok"));
    EXPECT_EQ(QString::fromUtf8(readAll(box.home() + QStringLiteral("/custom-prompt"))),
              commandPrompt(words));

    EXPECT_EQ(QDir(box.root()).entryList({QStringLiteral("pwned*")}), QStringList());
}

// ---- One request at a time --------------------------------------------------------------------

TEST_F(VoiceRelayTest, RunTakesOneRequestAtATime) {
    const QString go = box.path(QStringLiteral("go"));
    const VoiceRequest first{QStringLiteral("first"), VoiceAgent::Custom, false,
                             QStringLiteral("  while [ ! -e '%1' ]; do sleep 0.02; done; "
                                            "echo \"$VELMORA_PROMPT\" | tail -n 1 \n")
                                 .arg(go)};
    QObject context;
    Catch<RelayOutcome> firstResult;
    relay->run(first, &context, firstResult.callback());
    EXPECT_TRUE(relay->busy());

    Catch<RelayOutcome> second;
    relay->run({QStringLiteral("second"), VoiceAgent::Claude, false, {}}, &context,
               second.callback());
    EXPECT_EQ(second.wait(), fail("BUSY"));
    EXPECT_FALSE(firstResult.caught());

    writeFile(go, "");
    EXPECT_EQ(firstResult.wait(), reply("The user said: first"));
    EXPECT_FALSE(relay->busy());

    Catch<RelayOutcome> blank;
    relay->run({QStringLiteral("third"), VoiceAgent::Custom, false, QStringLiteral(" \n\t ")},
               &context, blank.callback());
    EXPECT_FALSE(relay->busy());
    EXPECT_EQ(blank.wait(), fail("SET A VOICE COMMAND ON YOUR COMPUTER",
                                 "Custom command is empty. Set it in the Velmora menu."));
}

// A cancelled run is answered CANCELLED (from the event loop), its program ends as at a time-out,
// and the relay takes the next request at once; cancelling an earlier run's id later touches
// nothing.
TEST_F(VoiceRelayTest, CancelEndsTheRunAndFreesTheRelay) {
    const QString started = box.path(QStringLiteral("started"));
    const VoiceRequest slow{
        QStringLiteral("slow"), VoiceAgent::Custom, false,
        QStringLiteral("echo $$ > '%1.tmp'; mv '%1.tmp' '%1'; exec sleep 300").arg(started)};
    QObject context;
    Catch<RelayOutcome> cancelled;
    const auto id = relay->run(slow, &context, cancelled.callback());
    ASSERT_NE(id, 0U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(started); }, 30000));
    const qint64 agent = readAll(started).trimmed().toLongLong();
    ASSERT_GT(agent, 0);

    relay->cancel(id);
    EXPECT_FALSE(relay->busy());
    EXPECT_FALSE(cancelled.caught());
    EXPECT_EQ(cancelled.wait(), fail("CANCELLED"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return testing::processEnded(agent); }, 10000));

    Catch<RelayOutcome> next;
    const auto nextId = relay->run(
        {QStringLiteral("next"), VoiceAgent::Custom, false, QStringLiteral("sleep 0.5; echo Next")},
        &context, next.callback());
    relay->cancel(id);
    EXPECT_TRUE(relay->busy());
    EXPECT_EQ(next.wait(), reply("Next"));
    EXPECT_EQ(cancelled.calls(), 1);
    relay->cancel(nextId);
    EXPECT_FALSE(relay->busy());
}

// A caller that goes away must not leave the relay busy for ever.
TEST_F(VoiceRelayTest, RunEndsBusyEvenWhenTheCallerIsGone) {
    fakeAgent(QStringLiteral("grok"), "echo 'Done.'");
    auto context = std::make_unique<QObject>();
    Catch<RelayOutcome> result;
    relay->run({QStringLiteral("hi"), VoiceAgent::Grok, false, {}}, context.get(),
               result.callback());
    context.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !relay->busy(); }, 30000));
    EXPECT_EQ(result.calls(), 0);
}

// ---- Logging ----------------------------------------------------------------------------------

TEST_F(VoiceRelayTest, LogsEachStepInTheVoiceCategory) {
    const QString fake = fakeAgent(QStringLiteral("claude"), "echo ok");
    LogCapture log;
    EXPECT_EQ(claude(QStringLiteral("hi")), reply("ok"));
    EXPECT_EQ(command(QStringLiteral("exit 3"), QStringLiteral("hi"), VoiceAgent::Codex),
              fail("CODEX EXITED WITH STATUS 3", "Codex exited with status 3."));
    EXPECT_EQ(log.lines(), (QStringList{
                               QStringLiteral("relay: finding claude"),
                               QStringLiteral("relay: shell lookup in /bin/zsh answered"),
                               QStringLiteral("relay: running ") + fake,
                               QStringLiteral("relay: claude exited 0 timedOut=false"),
                               QStringLiteral("relay: running codex command"),
                               QStringLiteral("relay: codex exited 3 timedOut=false"),
                           }));
}

TEST(VoiceLog, PrivateValuesAreRedactedUnlessAskedFor) {
    const QString words = QStringLiteral("my secret");
    qunsetenv("VELMORA_LOG_PRIVATE");
    EXPECT_EQ(privateForLog(words), QStringLiteral("<private>"));
    qputenv("VELMORA_LOG_PRIVATE", "1");
    EXPECT_EQ(privateForLog(words), words);
    qunsetenv("VELMORA_LOG_PRIVATE");
}

}  // namespace
}  // namespace velmora
