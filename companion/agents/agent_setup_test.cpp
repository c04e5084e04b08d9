/*
 * Runs AgentSetup from detection to a verified registration, inside a temporary home where shell
 * scripts stand in for the command clients and real settings files serve the file clients. The
 * fixture turns the asynchronous plan, apply and status calls into blocking ones, so a test reads
 * as plan, apply, then inspect. State passes between the scripts and the tests through small files
 * in that home: the registered address, a log of calls and a misbehaviour mode. A test has to call
 * setupWith before the other helpers, since they use the AgentSetup it creates.
 */
#include "companion/agents/agent_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <nlohmann/json.hpp>

#include "companion/agents/testing/agent_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Catch;
using testing::readAll;
using testing::Sandbox;

// The two addresses differ only in their port, which is what makes a second plan a Replace and not
// a Nothing. The fakes just store and print the address, so no server has to listen on either
// port.
const QString kOldURL = QStringLiteral("http://127.0.0.1:7001/mcp");
const QString kNewURL = QStringLiteral("http://127.0.0.1:7002/mcp");

// A command client as the real ones answer: the registration lives in $HOME/state-NAME; every
// call is recorded as one line in $HOME/calls-NAME; $HOME/mode-NAME makes it misbehave.
// It answers both `mcp get velmora` (failing when there is none) and `mcp list`.
QByteArray fakeClient(const QString& name) {
    // QString::arg fills in each %1 with the program name and leaves the %s of printf alone. The
    // call is logged before the mode is looked at, so failing calls are logged too. An absent or
    // empty mode file matches no branch and the script behaves normally. The loop over "$@" leaves
    // the last argument in last, so add takes its final argument as the URL. ghost fails only
    // calls whose arguments contain "add"; checks and removals still work. The list output has a
    // decoy, other-velmora-tools, which must not be taken for the velmora entry.
    return QStringLiteral(R"sh(
state="$HOME/state-%1"
echo "$*" >> "$HOME/calls-%1"
case "$(cat "$HOME/mode-%1" 2>/dev/null)" in
  signin) echo "Error: not signed in. Run %1 login first." >&2; exit 1 ;;
  crash) kill -SEGV $$ ;;
  hang) sleep 600; exit 0 ;;
  flood) yes 'velmora velmora velmora velmora' | head -c 8000000; exit 0 ;;
  ghost) case "$*" in *add*) echo "MCP server velmora already exists in project config" >&2; exit 1 ;; esac ;;
esac
for last in "$@"; do :; done
case "$2" in
  add)
    if [ -e "$state" ]; then echo "MCP server velmora already exists" >&2; exit 1; fi
    printf '%s' "$last" > "$state"; echo "Added HTTP MCP server velmora with URL: $last" ;;
  remove)
    if [ ! -e "$state" ]; then echo "No MCP server named velmora found" >&2; exit 1; fi
    rm "$state"; echo "Removed MCP server velmora" ;;
  get)
    if [ ! -e "$state" ]; then echo "No MCP server found with name: velmora" >&2; exit 1; fi
    printf 'velmora:\n  Scope: User config\n  Type: http\n  URL: %s\n' "$(cat "$state")" ;;
  list)
    echo "Configured MCP servers:"
    echo "  other-velmora-tools: http://example.com/mcp (http)"
    [ -e "$state" ] && echo "  velmora: $(cat "$state") (http) - Connected"
    exit 0 ;;
  *) echo "unknown command" >&2; exit 2 ;;
esac
)sh")
        .arg(name)
        .toUtf8();
}

// A home whose path has a space and letters beyond ASCII, with every client installed: the
// command clients as fakes on a private PATH, the file clients by their folders.
class AgentSetupTest : public ::testing::Test {
  protected:
    // The home has to be set before the first setupWith, because config() copies it into the
    // AgentSetup. Each script is named after the client's first program, and the same name ends
    // its state, calls and mode files. For a file client only the folder is made, so its settings
    // file does not exist until a test or an apply writes it.
    void SetUp() override {
        ASSERT_TRUE(sandbox.isValid());
        home = sandbox.makeDir(QStringLiteral("Hé me ünd"));
        for (const AgentClient& c : agentClients()) {
            if (c.registration == Registration::Command)
                sandbox.writeScript(sandbox.bin(), c.programs.front(),
                                    fakeClient(c.programs.front()));
            else
                QDir().mkpath(setupWith().resolve(c.folderBase, c.folder));
        }
    }

    // HOME is set to the same folder as c.home, so that the files the scripts write are the ones
    // calls() and setMode() open. The sandbox's bin comes first on the search path so that the
    // fakes win over installed programs of the same name; the system folders follow because the
    // scripts need cat, rm, sleep, yes and head.
    AgentSetupConfig config(std::chrono::milliseconds timeout = 30s) const {
        AgentSetupConfig c;
        c.home = home;
        c.searchPath = sandbox.bin() + QStringLiteral(":/usr/bin:/bin");
        c.environment = sandbox.environment();
        c.environment.insert(QStringLiteral("HOME"), home);
        c.timeout = timeout;
        c.killGrace = 500ms;
        return c;
    }
    // Replaces the AgentSetup of an earlier call, so a reference returned before is dangling
    // afterwards. The files in the home stay, and with them the registrations made so far.
    AgentSetup& setupWith(std::chrono::milliseconds timeout = 30s) {
        m_setup = std::make_unique<AgentSetup>(config(timeout));
        return *m_setup;
    }

    // Waits up to 60 seconds for the callback. If it does not come, the test is marked as failed
    // and a default SetupPlan is returned. Its action is Refuse, so a test that expects a refusal
    // is caught only by the EXPECT here.
    SetupPlan plan(const AgentClient& client, const QString& url) {
        Catch<SetupPlan> caught;
        m_setup->plan(client, url, &context, caught.callback());
        auto p = caught.wait(60000);
        EXPECT_TRUE(p.has_value());
        return p.value_or(SetupPlan{});
    }
    SetupResult apply(const SetupPlan& p) {
        Catch<SetupResult> caught;
        m_setup->apply(p, &context, caught.callback());
        auto r = caught.wait(60000);
        EXPECT_TRUE(r.has_value());
        return r.value_or(SetupResult{});
    }
    // Adds no failure of its own when the callback does not come: the default ClientStatus has the
    // state Unknown, so the caller has to check the state to notice.
    ClientStatus status(const AgentClient& client) {
        Catch<ClientStatus> caught;
        m_setup->status(client, &context, caught.callback());
        return caught.wait(60000).value_or(ClientStatus{});
    }
    // One line per run, holding the arguments joined by spaces, in the order the runs happened.
    // The log is not cleared between calls, so it covers the whole test.
    QString calls(const QString& program) const {
        return QString::fromUtf8(readAll(QDir(home).filePath(QStringLiteral("calls-") + program)));
    }
    // The mode lasts until it is set again, and "" brings back normal behaviour. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void setMode(const QString& program, const char* mode) const {
        QFile f(QDir(home).filePath(QStringLiteral("mode-") + program));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(mode);
    }
    QString file(const AgentClient& c) { return m_setup->resolve(c.fileBase, c.file); }

    // Members are destroyed in reverse order: the AgentSetup goes first, then the context its
    // callbacks are bound to, and the sandbox with its files last.
    Sandbox sandbox;
    QString home;
    QObject context;

  private:
    std::unique_ptr<AgentSetup> m_setup;
};

// Every row: added, found again, moved to a new port (remove, then add, for the command
// clients), and then left alone since it is already there.
TEST_F(AgentSetupTest, EveryClientIsRegisteredReRegisteredAfterAPortChangeAndVerified) {
    setupWith();
    for (const AgentClient& c : agentClients()) {
        SCOPED_TRACE(c.id.toStdString());
        const SetupPlan first = plan(c, kOldURL);
        ASSERT_EQ(first.action, SetupPlan::Action::Add) << first.description.toStdString();
        EXPECT_TRUE(first.description.contains(c.label));
        const SetupResult added = apply(first);
        EXPECT_TRUE(added.ok) << added.text.toStdString();
        // Success alone is not enough: the text must also say how the result was checked, for
        // command clients and file clients alike.
        EXPECT_TRUE(added.text.contains(QStringLiteral("checked it with")))
            << added.text.toStdString();

        const SetupPlan moved = plan(c, kNewURL);
        ASSERT_EQ(moved.action, SetupPlan::Action::Replace) << moved.description.toStdString();
        EXPECT_TRUE(moved.description.contains(kOldURL)) << moved.description.toStdString();
        const SetupResult replaced = apply(moved);
        EXPECT_TRUE(replaced.ok) << replaced.text.toStdString();

        const ClientStatus now = status(c);
        EXPECT_EQ(now.state, ClientStatus::State::Registered);
        EXPECT_EQ(now.url, kNewURL);
        EXPECT_EQ(plan(c, kNewURL).action, SetupPlan::Action::Nothing);

        if (c.registration == Registration::Command) {
            const QString p = c.programs.front();
            const QString check = c.checkArguments.join(QLatin1Char(' '));
            // The log read in order: the first plan checks, apply adds the old URL and checks; the
            // second plan checks, apply removes, adds the new URL and checks; then one check for
            // status() and one for the last plan. That makes nine lines, so an extra or missing
            // run of the client, or a remove after the add, fails the comparison.
            const QString expected =
                QStringList{check,
                            withURL(c.addArguments, kOldURL).join(QLatin1Char(' ')),
                            check,
                            check,
                            c.removeArguments.join(QLatin1Char(' ')),
                            withURL(c.addArguments, kNewURL).join(QLatin1Char(' ')),
                            check,
                            check,
                            check}
                    .join(QLatin1Char('\n')) +
                QLatin1Char('\n');
            EXPECT_EQ(calls(p), expected);
        } else {
            // The first apply began without a settings file; by the second there is one, written
            // by the first, that has to be kept.
            EXPECT_TRUE(QFile::exists(file(c) + QStringLiteral(".velmora-backup")));
        }
    }
}

// Rewriting a settings file keeps every other entry, its order and its layout, byte for byte,
// and keeps the file as it was beside it.
TEST_F(AgentSetupTest, ASettingsFileKeepsItsOtherEntriesByteForByte) {
    setupWith();
    struct Case {
        const char* client;
        QByteArray before;
        QByteArray after;
    };
    const Case cases[] = {
        {"cursor",
         "{\n  \"mcpServers\": {\n    \"zeta\": {\n      \"command\": \"npx\",\n      \"args\": "
         "[\n        \"-y\",\n        \"zeta-mcp\"\n      ]\n    },\n    \"alpha\": {\n      "
         "\"url\": \"https://alpha.example/mcp\"\n    }\n  },\n  \"theme\": \"Dunkel – ü\"\n}\n",
         "{\n  \"mcpServers\": {\n    \"zeta\": {\n      \"command\": \"npx\",\n      \"args\": "
         "[\n        \"-y\",\n        \"zeta-mcp\"\n      ]\n    },\n    \"alpha\": {\n      "
         "\"url\": \"https://alpha.example/mcp\"\n    },\n    \"velmora\": {\n      \"url\": "
         "\"http://127.0.0.1:7002/mcp\"\n    }\n  },\n  \"theme\": \"Dunkel – ü\"\n}\n"},
        {"zed", "{\n\t\"vim_mode\": true,\n\t\"ui_font_size\": 16\n}",
         "{\n\t\"vim_mode\": true,\n\t\"ui_font_size\": 16,\n\t\"context_servers\": {\n\t\t"
         "\"velmora\": {\n\t\t\t\"url\": \"http://127.0.0.1:7002/mcp\"\n\t\t}\n\t}\n}"},
        {"opencode",
         "{\"$schema\":\"https://opencode.ai/config.json\",\"mcp\":{\"servers\":{\"a\":{\"type\":"
         "\"local\",\"command\":[\"a\"]}}}}\n",
         "{\"$schema\":\"https://opencode.ai/config.json\",\"mcp\":{\"servers\":{\"a\":{\"type\":"
         "\"local\",\"command\":[\"a\"]},\"velmora\":{\"type\":\"remote\",\"url\":\"http://"
         "127.0.0.1:7002/mcp\",\"enabled\":true}}}}\n"},
        // Escapes, number spellings and duplicate keys as they were.
        {"cursor",
         R"({"mcpServers": {"a": {"url": "caf\u00e9 \/"}}, "n": 1E2, )"
         R"("big": 123456789012345678901234567890, "dup": 1, "dup": 2})"
         "\n",
         R"({"mcpServers": {"a": {"url": "caf\u00e9 \/"}, "velmora": {"url": )"
         R"("http://127.0.0.1:7002/mcp"}}, "n": 1E2, "big": 123456789012345678901234567890, )"
         R"("dup": 1, "dup": 2})"
         "\n"},
        // Quoted scalars keep their quotes (they are strings to goose), comments stay.
        {"goose",
         "# mine\nGOOSE_MODEL: \"1.5\"\nPORT: \"8080\"\nFLAG: \"true\"\nMODE: \"0o17\"\n"
         "extensions:\n  developer:\n    enabled: true  # on\n    type: builtin\n",
         "# mine\nGOOSE_MODEL: \"1.5\"\nPORT: \"8080\"\nFLAG: \"true\"\nMODE: \"0o17\"\n"
         "extensions:\n  developer:\n    enabled: true  # on\n    type: builtin\n  velmora:\n"
         "    enabled: true\n    type: streamable_http\n    name: velmora\n    uri: "
         "http://127.0.0.1:7002/mcp\n    envs: {}\n    env_keys: []\n    headers: {}\n"
         "    timeout: 300\n"},
    };
    // Cursor appears twice in the same home. Its second case overwrites the settings file, and the
    // backup must then hold the second content, so an apply has to replace a backup left by an
    // earlier one.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.client);
        const AgentClient& c = *findAgentClient(QString::fromLatin1(k.client));
        QFile f(file(c));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(k.before);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const SetupResult r = apply(plan(c, kNewURL));
        EXPECT_TRUE(r.ok) << r.text.toStdString();
        EXPECT_EQ(readAll(file(c)).toStdString(), k.after.toStdString());
        EXPECT_EQ(readAll(file(c) + QStringLiteral(".velmora-backup")), k.before);
        // QFile::permissions also reports what the current user may do, in separate flags. The
        // mask drops those, leaving the owner, group and other bits to compare with the 0600 set
        // above.
        const auto all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                         QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        EXPECT_EQ(QFile::permissions(file(c)) & all,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

// A file Velmora must not rewrite is refused with a sentence naming the client and what to do,
// and nothing is written: not the file, not a backup.
TEST_F(AgentSetupTest, RefusesSettingsFilesItMustNotRewrite) {
    setupWith();
    const AgentClient& cursor = *findAgentClient(QStringLiteral("cursor"));
    const AgentClient& zed = *findAgentClient(QStringLiteral("zed"));
    const AgentClient& goose = *findAgentClient(QStringLiteral("goose"));
    const QString target = sandbox.path(QStringLiteral("elsewhere.json"));
    struct Case {
        const char* name;
        const AgentClient* client;
        QByteArray content;
        std::function<void(const QString&)> prepare;
        const char* says;
    };
    // The deeply nested cases are about 95,600 bytes, far below the default maxFileBytes of
    // 4,194,304, so it is the depth and not the size that gets them refused. The flow-style case
    // is valid YAML that cannot be edited in place; its text must therefore spell out the entry to
    // add by hand, with the URL filled in.
    const Case cases[] = {
        {"JSON with comments",
         &zed,
         "{\n  // my settings\n  \"vim_mode\": true\n}\n",
         {},
         "is not a valid JSON object"},
        {"trailing comma", &cursor, "{\"mcpServers\": {},}\n", {}, "is not a valid JSON object"},
        {"not an object", &cursor, "[1, 2]\n", {}, "is not a valid JSON object"},
        {"servers not an object",
         &cursor,
         "{\"mcpServers\": [\"x\"]}\n",
         {},
         "\"mcpServers\" is not an object"},
        {"read-only", &cursor, "{}\n",
         [](const QString& p) { QFile::setPermissions(p, QFileDevice::ReadOwner); },
         "is read-only"},
        {"symbolic link", &cursor, "{}\n",
         [&](const QString& p) {
             // The file is moved away first because a link cannot be made where a file exists.
             // Reading the path afterwards follows the link, so the content check below also
             // covers the file it points to.
             QFile::rename(p, target);
             QFile::link(target, p);
         },
         "is a symbolic link"},
        {"servers twice",
         &cursor,
         "{\"mcpServers\": {}, \"mcpServers\": {}}\n",
         {},
         "\"mcpServers\" appears more than once"},
        {"47,800 nested arrays",
         &cursor,
         "{\"a\": " + QByteArray(47800, '[') + QByteArray(47800, ']') + "}\n",
         {},
         "is too deeply nested to edit safely; Velmora left it alone."},
        {"47,800 nested YAML sequences",
         &goose,
         "a: " + QByteArray(47800, '[') + QByteArray(47800, ']') + "\n",
         {},
         "is too deeply nested to edit safely; Velmora left it alone."},
        {"YAML in flow style",
         &goose,
         "extensions: {developer: {enabled: true}}\n",
         {},
         "\"extensions\" is written in a form Velmora cannot change without rewriting more "
         "than its own entry (flow style, anchors, aliases, tags or more than one document); "
         "Velmora left the file alone. Add it by hand under extensions: velmora: {enabled: "
         "true, type: streamable_http, name: velmora, uri: http://127.0.0.1:7002/mcp, envs: {}, "
         "env_keys: [], headers: {}, timeout: 300}"},
        {"broken YAML", &goose, "extensions: [unclosed\n", {}, "is not valid YAML"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString path = file(*k.client);
        // Clears both places before writing: opening a path that is still a link would write into
        // its target, and QFile::rename does not replace an existing file.
        QFile::remove(path);
        QFile::remove(target);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(k.content);
        f.close();
        if (k.prepare)
            k.prepare(path);
        const SetupPlan p = plan(*k.client, kNewURL);
        EXPECT_EQ(p.action, SetupPlan::Action::Refuse);
        EXPECT_TRUE(p.description.contains(k.client->label)) << p.description.toStdString();
        EXPECT_TRUE(p.description.contains(QLatin1String(k.says))) << p.description.toStdString();
        EXPECT_EQ(readAll(path), k.content);
        // Holds for planning alone, as nothing is applied here: a plan must not leave a backup
        // behind.
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".velmora-backup")));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile::remove(path);
    }

    // Another user's file (only root can make one here).
    if (::geteuid() == 0) {
        const QString path = file(cursor);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}\n");
        f.close();
        // encodeName turns the path into the bytes the system call needs, which matters because
        // the home has letters beyond ASCII. The id only has to differ from root's 0. Root can
        // still read the file, so the refusal has to come from its owner.
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 4242, 4242), 0);
        const SetupPlan p = plan(cursor, kNewURL);
        EXPECT_EQ(p.action, SetupPlan::Action::Refuse);
        EXPECT_TRUE(p.description.contains(QLatin1String("belongs to another user")))
            << p.description.toStdString();
    }
}

// The backup is written as the settings file is: a symbolic link in its place is refused, when
// planning and again when applying, and the file it points to stays as it was.
TEST_F(AgentSetupTest, ABackupThatIsASymbolicLinkIsRefusedAndItsTargetStaysUntouched) {
    setupWith();
    const AgentClient& cursor = *findAgentClient(QStringLiteral("cursor"));
    const QString path = file(cursor);
    const QString backup = path + QStringLiteral(".velmora-backup");
    const QString target = sandbox.path(QStringLiteral("precious.txt"));
    const auto write = [](const QString& where, const QByteArray& bytes,
                          QFileDevice::Permissions permissions) {
        QFile f(where);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        f.setPermissions(permissions);
    };
    const auto rw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto shared = rw | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const QByteArray settings = "{\"mcpServers\": {}}\n";
    write(path, settings, rw | QFileDevice::ReadGroup);
    write(target, "precious\n", shared);
    // Checks content, permissions and the link itself. WriteGroup is added to the mask though the
    // target lacks it, so the comparison also fails if group write was granted. The path is read
    // again each time, so it can be called after every step.
    const auto untouched = [&] {
        EXPECT_EQ(readAll(target), QByteArray("precious\n"));
        EXPECT_EQ(QFile::permissions(target) & (shared | QFileDevice::WriteGroup), shared);
        EXPECT_EQ(readAll(path), settings);
        EXPECT_TRUE(QFileInfo(backup).isSymLink());
    };

    ASSERT_TRUE(QFile::link(target, backup));
    const SetupPlan refused = plan(cursor, kNewURL);
    EXPECT_EQ(refused.action, SetupPlan::Action::Refuse);
    EXPECT_TRUE(refused.description.contains(
        QStringLiteral("Cursor: the backup %1 is a symbolic link").arg(backup)))
        << refused.description.toStdString();
    untouched();

    // A link made after the plan was shown.
    ASSERT_TRUE(QFile::remove(backup));
    const SetupPlan agreed = plan(cursor, kNewURL);
    ASSERT_EQ(agreed.action, SetupPlan::Action::Add) << agreed.description.toStdString();
    // The plan in hand was made when no link existed and still says Add. Only a fresh look at the
    // backup during apply can notice the link, and it has to come before the settings file is
    // replaced, because untouched() expects the old settings.
    ASSERT_TRUE(QFile::link(target, backup));
    const SetupResult failed = apply(agreed);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.text.contains(QStringLiteral("is a symbolic link")))
        << failed.text.toStdString();
    untouched();

    // Without the link: the backup is a file of its own (owner only), the settings file keeps its
    // permissions.
    ASSERT_TRUE(QFile::remove(backup));
    const SetupResult done = apply(plan(cursor, kNewURL));
    EXPECT_TRUE(done.ok) << done.text.toStdString();
    EXPECT_FALSE(QFileInfo(backup).isSymLink());
    EXPECT_EQ(readAll(backup), settings);
    // Masked with 0644, the backup must show 0600 although the settings file is 0640: group read
    // is not carried over to the backup, but it stays on the settings file itself.
    EXPECT_EQ(QFile::permissions(backup) & shared, rw);
    EXPECT_EQ(QFile::permissions(path) & shared, rw | QFileDevice::ReadGroup);
    EXPECT_EQ(readAll(target), QByteArray("precious\n"));
}

// A client program that fails in any way leaves a sentence naming the client, and changes
// nothing it did not say it would.
TEST_F(AgentSetupTest, ClientProgramFailuresAreReportedInWords) {
    const AgentClient& gemini = *findAgentClient(QStringLiteral("gemini"));
    const AgentClient& claude = *findAgentClient(QStringLiteral("claude"));
    struct Case {
        const char* mode;
        const AgentClient* client;
        const char* says;
    };
    // Status 11 is the number of SIGSEGV, which the script sends to itself. The flood is 8,000,000
    // bytes against the default maxOutputBytes of 1 << 20, which is 1,048,576 bytes or 1024 KiB.
    const Case cases[] = {
        {"signin", &gemini, "Error: not signed in. Run gemini login first."},
        {"crash", &gemini, "failed with status 11"},
        {"hang", &claude, "did not finish within 2 seconds and was stopped"},
        {"flood", &gemini, "printed more than 1024 KiB and was stopped"},
    };
    // The short timeout keeps the hang case quick, as its script sleeps for 600 seconds, and it is
    // where the "2 seconds" in the expected text comes from.
    setupWith(2s);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        setMode(k.client->programs.front(), k.mode);
        const SetupPlan p = plan(*k.client, kNewURL);
        // The check itself fails: nothing is known, so nothing is done.
        EXPECT_EQ(p.action, SetupPlan::Action::Refuse);
        EXPECT_TRUE(p.description.startsWith(k.client->label)) << p.description.toStdString();
        EXPECT_TRUE(p.description.contains(QLatin1String(k.says))) << p.description.toStdString();
        setMode(k.client->programs.front(), "");
    }

    // The check passes but adding fails: said in words, nothing changed.
    setMode(QStringLiteral("gemini"), "ghost");
    // The check does not contain "add", so it finds no entry and the plan is Add; the script then
    // refuses the add itself. Nothing was removed before it, which is why the text may end by
    // saying nothing was changed.
    const SetupPlan ghost = plan(gemini, kNewURL);
    ASSERT_EQ(ghost.action, SetupPlan::Action::Add);
    const SetupResult failed = apply(ghost);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.text.contains(QLatin1String("already exists in project config")))
        << failed.text.toStdString();
    EXPECT_TRUE(failed.text.endsWith(QLatin1String("Nothing was changed.")))
        << failed.text.toStdString();
    setMode(QStringLiteral("gemini"), "");

    // Removing the old entry works, adding the new one does not: both said.
    ASSERT_TRUE(apply(plan(gemini, kOldURL)).ok);
    const SetupPlan move = plan(gemini, kNewURL);
    ASSERT_EQ(move.action, SetupPlan::Action::Replace);
    setMode(QStringLiteral("gemini"), "ghost");
    const SetupResult half = apply(move);
    EXPECT_FALSE(half.ok);
    EXPECT_TRUE(half.text.contains(QLatin1String("was removed already")))
        << half.text.toStdString();

    // Missing and non-executable programs, with the client's folder present.
    QFile::remove(QDir(sandbox.bin()).filePath(QStringLiteral("gemini")));
    const SetupPlan missing = plan(gemini, kNewURL);
    EXPECT_EQ(missing.action, SetupPlan::Action::Refuse);
    EXPECT_TRUE(missing.description.contains(QLatin1String("is not on your shell's PATH")))
        << missing.description.toStdString();
    // The file stays on the PATH but loses its execute bits. This must read differently from a
    // missing program, because the person has something else to put right.
    QFile::setPermissions(QDir(sandbox.bin()).filePath(QStringLiteral("claude")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const SetupPlan plain = plan(claude, kNewURL);
    EXPECT_EQ(plain.action, SetupPlan::Action::Refuse);
    EXPECT_TRUE(plain.description.contains(QLatin1String("is not executable")))
        << plain.description.toStdString();
}

// Detection: the program on the agents' PATH or the client's folder; neither means not there.
TEST_F(AgentSetupTest, DetectsByProgramOrFolder) {
    AgentSetup& setup = setupWith();
    EXPECT_FALSE(setup.detect(*findAgentClient(QStringLiteral("claude"))).program.isEmpty());
    const AgentClient& zed = *findAgentClient(QStringLiteral("zed"));
    EXPECT_TRUE(setup.detect(zed).detected);
    // The folder is the only trace of Zed that SetUp made. The same AgentSetup has to report it
    // gone on the next call, so detection cannot rest on an earlier answer. The refused plan must
    // not create the settings file either.
    QDir(setup.resolve(zed.folderBase, zed.folder)).removeRecursively();
    EXPECT_FALSE(setup.detect(zed).detected);
    EXPECT_EQ(plan(zed, kNewURL).action, SetupPlan::Action::Refuse);
    EXPECT_FALSE(QFile::exists(file(zed)));
}

}  // namespace
}  // namespace velmora
