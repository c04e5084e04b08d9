// The panel on the desktop's accessibility bus (at-spi2), driven by a screen reader's client
// library from another process (scripts/a11y-test.sh runs each case with a11y_driver.py): the
// panel as the companion opens it without a tray (a window), and as it opens from the tray (a
// popup, which Qt's bridge leaves out of the application's children: the driver meets it by the
// focus it takes). The companion is watched until the driver has finished; the driver checks what
// it reads on the bus and in the settings file, this side what reached the companion.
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

void driveThePanel(bool fromTheTray) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_ATSPI"))
        GTEST_SKIP() << "runs under scripts/a11y-test.sh";
    CompanionFixture f;
    // A notice and a card for the driver to dismiss and remove.
    ASSERT_TRUE(f.notify("build", "Build failed"));
    ASSERT_TRUE(f.setCard("inbox", "Inbox 3"));
    TrayOptions options;
    options.useTray = fromTheTray;
    TrayController tray(f.sources(), options);
    tray.start();
    // Tell the driver the panel is up (or about to open), where the settings are kept, and how
    // the panel opens.
    const QString ready = qEnvironmentVariable("VELMORA_TEST_ATSPI");
    {
        QFile file(ready);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("ready\n");
        file.write(
            QFile::encodeName(QSettings(companionSettingsFile(), QSettings::IniFormat).fileName()) +
            "\n");
        file.write(fromTheTray ? "popup\n" : "window\n");
    }
    if (fromTheTray) {
        // Opened once the driver listens for the focus it takes, and again until the driver has
        // seen it: the bridge sends events only once it has heard of the driver's listener.
        ASSERT_TRUE(testing::spinUntil(
            [&] { return QFile::exists(ready + QStringLiteral(".listening")); }, 60000));
        const QString found = ready + QStringLiteral(".found");
        for (int opening = 0; opening < 30 && !QFile::exists(found); ++opening) {
            tray.hidePanel();
            tray.showPanel();
            testing::spinUntil([&] { return QFile::exists(found); }, 1000);
        }
        ASSERT_TRUE(QFile::exists(found)) << "the driver never saw the panel take the focus";
    }
    ASSERT_TRUE(testing::spinUntil([&] { return tray.panelVisible(); }));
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
    EXPECT_TRUE(f.board().board().empty()) << "Dismiss and Remove did not reach the keeper";
    // From the tray the driver closes the panel with a second Escape at the end.
    EXPECT_EQ(tray.panelVisible(), !fromTheTray);
}

TEST(PanelOnAccessibilityBus, AScreenReaderDrivesThePanelWindow) {
    driveThePanel(false);
}

TEST(PanelOnAccessibilityBus, AScreenReaderDrivesThePanelFromTheTray) {
    driveThePanel(true);
}

}  // namespace
}  // namespace velmora::ui
