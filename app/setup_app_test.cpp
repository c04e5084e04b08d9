// End-to-end tests of `velmora setup`: the real executable with recording fake clients on a
// private PATH, and a terminal (script(1)) when the person is asked.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "app/testing/app_testing.h"

namespace velmora {
namespace {

// A Gemini CLI as the real one answers `mcp add/remove/list`, keeping its registration in
// $HOME/state-gemini, every call in $HOME/calls-gemini and the folder it ran in in
// $HOME/cwd-gemini.
constexpr char kFakeGemini[] = R"sh(#!/bin/sh
echo "$*" >> "$HOME/calls-gemini"
pwd > "$HOME/cwd-gemini"
for last in "$@"; do :; done
case "$2" in
  add) if [ -e "$HOME/state-gemini" ]; then echo "already exists" >&2; exit 1; fi
       printf '%s' "$last" > "$HOME/state-gemini" ;;
  remove) rm "$HOME/state-gemini" || exit 1 ;;
  list) echo "Configured MCP servers:"
        # Like the real one: every server reads "Disabled" in a folder it does not trust.
        state="✓ velmora: $(cat "$HOME/state-gemini" 2>/dev/null) (http) - Connected"
        if [ "$GEMINI_CLI_TRUST_WORKSPACE" != true ] || [ -e "$HOME/untrusted-gemini" ]; then
          echo "Warning: MCP servers are configured but disabled because this folder is untrusted."
          state="○ velmora: $(cat "$HOME/state-gemini" 2>/dev/null) (http) - Disabled"
        elif [ -e "$HOME/disabled-gemini" ]; then
          state="○ velmora: $(cat "$HOME/state-gemini" 2>/dev/null) (http) - Disabled"
        fi
        [ -e "$HOME/state-gemini" ] && echo "$state" ;;
esac
exit 0
)sh";

class SetupAppTest : public apptest::CompanionFixture {
  protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        env.insert(QStringLiteral("PATH"),
                   dir.filePath(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
        QFile f(dir.filePath(QStringLiteral("bin/gemini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kFakeGemini);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir().mkpath(dir.filePath(QStringLiteral(".cursor")));
    }

    QString url(quint16 port) const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(port); }
    QByteArray read(const QString& relative) const {
        QFile f(dir.filePath(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // `velmora ARGS` on a terminal, answering `input`.
    std::pair<int, QString> onTerminal(const QString& args, const QByteArray& input) const {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("script"),
                {QStringLiteral("-qec"), QStringLiteral(VELMORA_BINARY) + QLatin1Char(' ') + args,
                 QStringLiteral("/dev/null")});
        p.waitForStarted(10000);
        p.write(input);
        p.waitForFinished(60000);
        return {p.exitCode(), QString::fromUtf8(p.readAll())};
    }
};

// --list shows every client, installed or not; a client set up at one port is set up again, to
// the port now in force, by a second run.
TEST_F(SetupAppTest, ListsEveryClientAndRegistersThePortInForce) {
    auto [listed, listing] = command({QStringLiteral("setup"), QStringLiteral("--list")});
    EXPECT_EQ(listed, 0) << listing;
    for (const char* line :
         {"Claude Code (claude): not installed", "Codex (codex): not installed",
          "Gemini CLI (gemini): velmora not registered", "GitHub Copilot CLI (copilot):",
          "opencode (opencode):", "goose (goose):", "Cursor (cursor): velmora not registered",
          "VS Code (vscode):", "Zed (zed):", "Antigravity (antigravity):", "Grok (grok):"}) {
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
    }

    auto [added, addText] =
        command({QStringLiteral("setup"), QStringLiteral("gemini"), QStringLiteral("--yes")});
    EXPECT_EQ(added, 0) << addText;
    EXPECT_EQ(read(QStringLiteral("state-gemini")), url(mcpPort).toUtf8());
    EXPECT_NE(addText.find("Gemini CLI: added velmora at " + url(mcpPort).toStdString() +
                           ", and checked it with `gemini mcp list`."),
              std::string::npos)
        << addText;

    const quint16 moved = apptest::freePort();
    env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(moved));
    auto [again, againText] =
        command({QStringLiteral("setup"), QStringLiteral("gemini"), QStringLiteral("--yes")});
    EXPECT_EQ(again, 0) << againText;
    EXPECT_EQ(read(QStringLiteral("state-gemini")), url(moved).toUtf8());
    EXPECT_NE(againText.find("remove --scope user velmora"), std::string::npos) << againText;

    auto [listedAgain, listingAgain] = command({QStringLiteral("setup"), QStringLiteral("--list")});
    EXPECT_NE(listingAgain.find("Gemini CLI (gemini): velmora at " + url(moved).toStdString()),
              std::string::npos)
        << listingAgain;
}

// With a companion running on one port and this shell's VELMORA_MCP_PORT saying another, the
// running companion's endpoint is the one set up; --list marks an entry that leads elsewhere, and
// an entry the client reports switched off is not called checked.
TEST_F(SetupAppTest, SetsUpTheRunningCompanionsEndpointAndReportsWhatTheClientSays) {
    auto companion = startCompanion();
    const quint16 running = mcpPort;
    env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(apptest::freePort()));
    auto [added, addText] =
        command({QStringLiteral("setup"), QStringLiteral("gemini"), QStringLiteral("--yes")});
    EXPECT_EQ(added, 0) << addText;
    EXPECT_EQ(read(QStringLiteral("state-gemini")), url(running).toUtf8());
    EXPECT_NE(addText.find("The running Velmora's endpoint is " + url(running).toStdString()),
              std::string::npos)
        << addText;

    QFile stale(dir.filePath(QStringLiteral("state-gemini")));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    stale.write("http://127.0.0.1:1/mcp");
    stale.close();
    auto [listed, listing] = command({QStringLiteral("setup"), QStringLiteral("--list")});
    EXPECT_NE(listing.find("Gemini CLI (gemini): velmora at http://127.0.0.1:1/mcp - not this "
                           "Velmora's endpoint; `velmora setup gemini` points it to " +
                           url(running).toStdString()),
              std::string::npos)
        << listing;

    QFile disabled(dir.filePath(QStringLiteral("disabled-gemini")));
    ASSERT_TRUE(disabled.open(QIODevice::WriteOnly));
    disabled.close();
    auto [off, offText] =
        command({QStringLiteral("setup"), QStringLiteral("gemini"), QStringLiteral("--yes")});
    EXPECT_EQ(off, 1) << offText;
    EXPECT_EQ(offText.find("checked it"), std::string::npos) << offText;
    EXPECT_NE(offText.find("switched off. Switch it on with `/mcp enable velmora` in Gemini CLI"),
              std::string::npos)
        << offText;

    // Listed without a check (the folder untrusted after all): never taken for a working entry,
    // and set-up does not call it done.
    QFile::remove(disabled.fileName());
    QFile untrusted(dir.filePath(QStringLiteral("untrusted-gemini")));
    ASSERT_TRUE(untrusted.open(QIODevice::WriteOnly));
    untrusted.close();
    auto [unchecked, uncheckedText] = command({QStringLiteral("setup"), QStringLiteral("--list")});
    EXPECT_NE(uncheckedText.find("Gemini CLI (gemini): velmora at " + url(running).toStdString() +
                                 "; it did not check the entry (\"disabled because this folder "
                                 "is untrusted\")"),
              std::string::npos)
        << uncheckedText;
    auto [again, againText] =
        command({QStringLiteral("setup"), QStringLiteral("gemini"), QStringLiteral("--yes")});
    EXPECT_EQ(again, 1) << againText;
    EXPECT_NE(againText.find("already registered at " + url(running).toStdString() +
                             ", but it did not check the entry"),
              std::string::npos)
        << againText;
    // The client's commands ran in Velmora's data folder, out of every project.
    EXPECT_EQ(read(QStringLiteral("cwd-gemini")).trimmed(),
              QFileInfo(dir.filePath(QStringLiteral("data/velmora"))).canonicalFilePath().toUtf8());
}

// Nothing changes without consent: no terminal and no --yes is refused in words; on a terminal a
// "no" (or nothing) keeps everything, and "y" does it.
TEST_F(SetupAppTest, ChangesNothingWithoutConsent) {
    auto [refused, text] = command({QStringLiteral("setup"), QStringLiteral("gemini")});
    EXPECT_EQ(refused, 1);
    EXPECT_NE(text.find("not changing Gemini CLI without your consent"), std::string::npos) << text;
    EXPECT_NE(text.find("gemini mcp add --scope user --transport http --trust velmora " +
                        url(mcpPort).toStdString()),
              std::string::npos)
        << "the exact command is shown first:\n"
        << text;
    EXPECT_EQ(read(QStringLiteral("calls-gemini")), "mcp list\n");

    auto [declined, declinedText] = onTerminal(QStringLiteral("setup cursor"), "n\n");
    EXPECT_EQ(declined, 1) << declinedText.toStdString();
    EXPECT_TRUE(declinedText.contains(QStringLiteral("Go ahead? [y/N]")))
        << declinedText.toStdString();
    EXPECT_TRUE(declinedText.contains(QStringLiteral("Cursor: nothing was changed.")))
        << declinedText.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral(".cursor/mcp.json"))));

    auto [accepted, acceptedText] = onTerminal(QStringLiteral("setup cursor"), "y\n");
    EXPECT_EQ(accepted, 0) << acceptedText.toStdString();
    EXPECT_EQ(read(QStringLiteral(".cursor/mcp.json")),
              "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"url\": \"" +
                  url(mcpPort).toUtf8() + "\"\n    }\n  }\n}\n");

    EXPECT_EQ(command({QStringLiteral("setup"), QStringLiteral("nosuch")}).first, 2);
}

// A settings file nested too deeply to edit is refused in words, before anything parses it, and
// left as it was.
TEST_F(SetupAppTest, RefusesADeeplyNestedSettingsFile) {
    const QByteArray nested = "{\"a\": " + QByteArray(47800, '[') + QByteArray(47800, ']') + "}\n";
    QFile f(dir.filePath(QStringLiteral(".cursor/mcp.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(nested);
    f.close();
    auto [status, text] =
        command({QStringLiteral("setup"), QStringLiteral("cursor"), QStringLiteral("--yes")});
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("Cursor: " + f.fileName().toStdString() +
                        " is too deeply nested to edit safely; Velmora left it alone."),
              std::string::npos)
        << text;
    EXPECT_EQ(read(QStringLiteral(".cursor/mcp.json")), nested);
    EXPECT_FALSE(QFile::exists(f.fileName() + QStringLiteral(".velmora-backup")));
}

// On a terminal the login shell is asked for its PATH without being handed the terminal (an
// interactive zsh would take it, stop in the background and leave the plan to its time limit):
// a client found only on the PATH that the shell's profile sets is found.
TEST_F(SetupAppTest, OnATerminalTheLoginShellsPathIsLearnt) {
    const QString extra = dir.filePath(QStringLiteral("profile-bin"));
    QDir().mkpath(extra);
    ASSERT_TRUE(QFile::rename(dir.filePath(QStringLiteral("bin/gemini")),
                              extra + QStringLiteral("/gemini")));
    QFile profile(dir.filePath(QStringLiteral(".zprofile")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("export PATH=\"$HOME/profile-bin:$PATH\"\n");
    profile.close();

    auto [listed, listing] = onTerminal(QStringLiteral("setup --list"), "");
    EXPECT_EQ(listed, 0) << listing.toStdString();
    EXPECT_TRUE(listing.contains(QStringLiteral("Gemini CLI (gemini): velmora not registered")))
        << listing.toStdString();
}

}  // namespace
}  // namespace velmora
