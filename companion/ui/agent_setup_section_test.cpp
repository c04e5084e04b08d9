#include "companion/ui/agent_setup_section.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include "companion/agents/testing/agent_testing.h"

namespace velmora::ui {
namespace {

// Gemini CLI as it answers `mcp add` and `mcp list`, keeping its registration in $HOME/state.
constexpr char kFakeGemini[] = R"sh(
for last in "$@"; do :; done
case "$2" in
  add) printf '%s' "$last" > "$HOME/state" ;;
  remove) rm "$HOME/state" ;;
  list) [ -e "$HOME/state" ] && echo "velmora: $(cat "$HOME/state") (http)" ;;
esac
exit 0
)sh";

// The panel's Set up: nothing is listed (or run) until the block is opened; a client found on the
// agents' PATH gets a button; the change is made only after the person agreed.
TEST(AgentSetupSection, SetsUpADetectedClientOnlyAfterConsent) {
    testing::Sandbox box;
    box.writeScript(box.bin(), QStringLiteral("gemini"), kFakeGemini);
    AgentSetupOptions options;
    options.mcpPort = 7123;
    options.environment = box.environment();
    options.loginShell = QStringLiteral("/bin/zsh");
    options.home = box.home();
    bool answer = false;
    QString asked;
    options.confirm = [&](QWidget*, const QString& text) {
        asked = text;
        return answer;
    };
    AgentSetupSection section(options);
    section.show();
    EXPECT_EQ(section.findChild<QPushButton*>(QStringLiteral("setup_gemini")), nullptr);

    section.findChild<QPushButton*>(QStringLiteral("agentSetupToggle"))->click();
    QPushButton* button = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (button = section.findChild<QPushButton*>(QStringLiteral("setup_gemini"))); },
        30000));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Set up Gemini CLI"));
    EXPECT_EQ(section.findChild<QPushButton*>(QStringLiteral("setup_claude")), nullptr);

    const QString state = QDir(box.home()).filePath(QStringLiteral("state"));
    button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section.resultText().isEmpty(); }, 30000));
    EXPECT_TRUE(
        asked.contains(QStringLiteral("gemini mcp add --scope user --transport http "
                                      "--trust velmora http://127.0.0.1:7123/mcp")))
        << asked.toStdString();
    EXPECT_EQ(section.resultText(), QStringLiteral("Gemini CLI: nothing was changed."));
    EXPECT_FALSE(QFile::exists(state));

    answer = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 30000));
    button->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return section.resultText().contains(QStringLiteral("checked it with")); }, 30000))
        << section.resultText().toStdString();
    EXPECT_EQ(testing::readAll(state), QByteArray("http://127.0.0.1:7123/mcp"));
}

// The panel's Set up runs the same checks as `velmora setup`: a settings file too deeply nested
// to edit is refused in words, without asking, and the companion goes on.
TEST(AgentSetupSection, RefusesADeeplyNestedSettingsFileInWords) {
    testing::Sandbox box;
    const QString file =
        QDir(box.makeDir(QStringLiteral("home/.cursor"))).filePath(QStringLiteral("mcp.json"));
    const QByteArray nested = "{\"a\": " + QByteArray(47800, '[') + QByteArray(47800, ']') + "}\n";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(nested);
    }
    AgentSetupOptions options;
    options.environment = box.environment();
    options.loginShell = QStringLiteral("/bin/zsh");
    options.home = box.home();
    bool asked = false;
    options.confirm = [&](QWidget*, const QString&) { return asked = true; };
    AgentSetupSection section(options);
    section.show();
    section.findChild<QPushButton*>(QStringLiteral("agentSetupToggle"))->click();
    QPushButton* button = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (button = section.findChild<QPushButton*>(QStringLiteral("setup_cursor"))); },
        30000));
    button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section.resultText().isEmpty(); }, 30000));
    EXPECT_TRUE(section.resultText().contains(
        QStringLiteral("is too deeply nested to edit safely; Velmora left it alone.")))
        << section.resultText().toStdString();
    EXPECT_FALSE(asked);
    EXPECT_EQ(testing::readAll(file), nested);
}

}  // namespace
}  // namespace velmora::ui
