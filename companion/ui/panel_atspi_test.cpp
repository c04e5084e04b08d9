// The panel on the desktop's accessibility bus (at-spi2), driven by a screen reader's client
// library from another process (scripts/a11y-test.sh runs this with a11y_driver.py). Here the
// panel is opened as the companion opens it without a tray (Qt's bridge leaves popup windows out
// of the application's tree) and the companion watched until the driver has finished; the driver
// checks what it reads on the bus and in the settings file, this side what reached the companion.
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QSettings>

#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/tray_controller.h"
#include "kit/link/program_folders.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;

TEST(PanelOnAccessibilityBus, AScreenReaderDrivesThePanel) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_ATSPI"))
        GTEST_SKIP() << "runs under scripts/a11y-test.sh";
    CompanionFixture f;
    TrayOptions options;
    options.useTray = false;
    TrayController tray(f.sources(), options);
    tray.start();
    ASSERT_TRUE(testing::spinUntil([&] { return tray.panelVisible(); }));
    // Tell the driver the panel is up, and where the settings are kept.
    const QString ready = qEnvironmentVariable("VELMORA_TEST_ATSPI");
    {
        QFile file(ready);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("ready\n");
        file.write(
            QFile::encodeName(QSettings(companionSettingsFile(), QSettings::IniFormat).fileName()) +
            "\n");
    }
    // The driver says when it has finished, done or not.
    const QString finished = ready + QStringLiteral(".done");
    testing::spinUntil([&] { return QFile::exists(finished); }, 150000);
    ASSERT_TRUE(QFile::exists(finished)) << "the driver did not finish";

    // What the driver did reached the companion, not only the widgets.
    const DeckState& state = f->state();
    EXPECT_EQ(state.mode, DeckMode::Wallpaper);
    EXPECT_EQ(state.currentLook().scene, Backdrop::Lava);
    EXPECT_TRUE(state.currentLook().behindClock) << "\"Lava behind the clock\" did not reach it";
    EXPECT_EQ(state.timer().minutes, 45) << "the focus stepper's actions and value";
    EXPECT_EQ(f.voice().voiceAgent(), VoiceAgent::Custom);
    const auto& tasks = state.tasks();
    EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(),
                            [](const DeckTask& t) { return t.title == "Walk the dog"; }));
    EXPECT_TRUE(tray.panelVisible()) << "Escape in the agent list closed the panel";
}

}  // namespace
}  // namespace velmora::ui
