// The panel on the desktop's accessibility bus (at-spi2), driven by a screen reader's client
// library from another process (scripts/a11y-test.sh runs this with a11y_driver.py). Here the
// panel is shown and the companion watched until the driver's choices arrive; the driver checks
// what it reads.
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>

#include "companion/ui/companion_panel.h"
#include "companion/ui/testing/ui_testing.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;

TEST(PanelOnAccessibilityBus, AScreenReaderDrivesThePanel) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_ATSPI"))
        GTEST_SKIP() << "runs under scripts/a11y-test.sh";
    CompanionFixture f;
    CompanionPanel panel(f.sources());
    panel.setWindowTitle(QStringLiteral("Velmora"));
    panel.show();
    // Tell the driver the panel is up.
    {
        QFile ready(qEnvironmentVariable("VELMORA_TEST_ATSPI"));
        ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
        ready.write("ready\n");
    }
    const auto done = [&] {
        const auto& tasks = f->state().tasks();
        return f->state().mode == DeckMode::Wallpaper &&
               f.voice().voiceAgent() == VoiceAgent::Custom &&
               std::any_of(tasks.begin(), tasks.end(),
                           [](const DeckTask& t) { return t.title == "Walk the dog"; });
    };
    // The driver also says when it has finished (done or not), so a failure ends at once.
    const QString finished = qEnvironmentVariable("VELMORA_TEST_ATSPI") + QStringLiteral(".done");
    testing::spinUntil([&] { return done() || QFile::exists(finished); }, 90000);
    ASSERT_TRUE(done());
    EXPECT_EQ(f->state().currentLook().scene, Backdrop::Lava);
    // The driver reads the custom command field that appeared last; wait until it has.
    testing::spinUntil([&] { return QFile::exists(finished); }, 10000);
}

}  // namespace
}  // namespace velmora::ui
