// The panel's display sections against a real companion: the mode and scene pickers, the focus
// row, the picture (dropped, chosen, converted), and the voice-agent settings.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "companion/ui/companion_panel.h"
#include "companion/ui/device_request_row.h"
#include "companion/ui/device_row.h"
#include "companion/ui/picture_loader.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/task_row.h"
#include "companion/ui/tasks_section.h"
#include "companion/ui/testing/panel_fixture.h"
#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/voice_agent_settings.h"
#include "companion/ui/wallpaper_preview.h"
#include "kit/model/task_op.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;
using testing::spinUntil;
using Panel = testing::PanelFixture;

TEST(CompanionPanel, ModeAndScenePickers) {
    Panel p;
    EXPECT_EQ(p.part<SegmentedControl>("modeControl")->titles(),
              (QStringList{QStringLiteral("Clock"), QStringLiteral("Tasks"),
                           QStringLiteral("Focus"), QStringLiteral("Scene")}));
    EXPECT_EQ(p.part<SegmentedControl>("modeControl")->currentIndex(), 0);
    p.click(p.part<SegmentedControl>("modeControl")->segment(3));
    EXPECT_EQ(p.c().state().mode, DeckMode::Wallpaper);

    // No look and no picture: Rain, unchecked, and no "Picture" segment.
    EXPECT_EQ(p.part<SegmentedControl>("sceneControl")->titles(),
              (QStringList{QStringLiteral("Rain"), QStringLiteral("Stars"), QStringLiteral("Lava"),
                           QStringLiteral("Fire"), QStringLiteral("Drive")}));
    EXPECT_EQ(p.part<SegmentedControl>("sceneControl")->currentIndex(), 0);
    EXPECT_EQ(p.part<QCheckBox>("behindClockBox")->text(), QStringLiteral("Rain behind the clock"));
    EXPECT_FALSE(p.part<QCheckBox>("behindClockBox")->isChecked());

    p.click(p.part<SegmentedControl>("sceneControl")->segment(2));
    ASSERT_TRUE(p.c().state().look.has_value());
    EXPECT_EQ(*p.c().state().look, (Look{Backdrop::Lava, false, false}));
    EXPECT_EQ(p.c().state().mode, DeckMode::Wallpaper);
    EXPECT_EQ(p.part<QCheckBox>("behindClockBox")->text(), QStringLiteral("Lava behind the clock"));

    p.part<QCheckBox>("behindClockBox")->click();
    EXPECT_EQ(*p.c().state().look, (Look{Backdrop::Lava, false, true}));
    EXPECT_TRUE(p.part<QCheckBox>("behindClockBox")->isChecked());
}

TEST(CompanionPanel, PictureSegmentAppearsWithAPicture) {
    Panel p;
    const QString photo = p.f.writePng(QStringLiteral("p.png"), testing::photo(64, 32));
    p.c().applyOps({TaskOp::SetLook{Look{Backdrop::Fire, false, false}, p.c().now()}});
    ASSERT_TRUE(p.menu->openPicture(photo));
    p.waitForPicture();
    ASSERT_EQ(p.part<SegmentedControl>("sceneControl")->count(), 6);
    EXPECT_EQ(p.part<SegmentedControl>("sceneControl")->segment(5)->text(),
              QStringLiteral("Picture"));
    EXPECT_EQ(p.part<SegmentedControl>("sceneControl")->currentIndex(), 5);
    // A scene keeps the picture but stops showing it; "Picture" brings it back with that scene.
    p.click(p.part<SegmentedControl>("sceneControl")->segment(1));
    EXPECT_EQ(*p.c().state().look, (Look{Backdrop::Stars, false, false}));
    p.click(p.part<SegmentedControl>("sceneControl")->segment(5));
    EXPECT_EQ(*p.c().state().look, (Look{Backdrop::Stars, true, false}));
}

TEST(CompanionPanel, StepperWalksTheMinuteLadder) {
    struct Case {
        std::int64_t from;
        int by;
        std::int64_t to;
    };
    constexpr Case cases[] = {{9, 1, 10},   {10, 1, 15},  {12, 1, 15}, {10, -1, 9},
                              {15, -1, 10}, {12, -1, 10}, {1, -1, 1},  {120, 1, 120}};
    Panel p;
    auto* stepper = p.part<QAbstractSpinBox>("minutesStepper");
    EXPECT_EQ(stepper->text(), QStringLiteral("25 min"));
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " by " + ::testing::PrintToString(c.by));
        p.c().setFocusMinutes(c.from);
        EXPECT_EQ(stepper->text(), QStringLiteral("%1 min").arg(c.from));
        stepper->stepBy(c.by);
        EXPECT_EQ(p.c().state().timer().minutes, c.to);
        EXPECT_EQ(stepper->text(), QStringLiteral("%1 min").arg(c.to));
    }
    // The arrow keys step too.
    p.c().setFocusMinutes(20);
    QTest::keyClick(stepper, Qt::Key_Up);
    EXPECT_EQ(p.c().state().timer().minutes, 25);
}

TEST(CompanionPanel, FocusRowThroughItsFourPhases) {
    Panel p;
    auto* time = p.part<QLabel>("focusTime");
    EXPECT_TRUE(p.shown(p.part<QAbstractSpinBox>("minutesStepper")));
    EXPECT_EQ(p.part<QPushButton>("focusButton")->text(), QStringLiteral("Start Focus"));
    EXPECT_FALSE(p.shown(p.part<QPushButton>("resetButton")));
    EXPECT_FALSE(p.shown(time));

    p.click(p.part<QPushButton>("focusButton"));
    EXPECT_EQ(p.c().state().timer().phase(p.c().now()), FocusTimer::Phase::Running);
    EXPECT_EQ(time->text(), QStringLiteral("25:00"));
    // Time passes: the once-a-second tick redraws the row while the panel is open.
    p.f.clock.seconds += 25 * 60 - 61.2;
    ASSERT_TRUE(spinUntil([&] { return time->text() == QStringLiteral("1:02"); }, 3000));
    EXPECT_FALSE(p.shown(p.part<QAbstractSpinBox>("minutesStepper")));
    EXPECT_EQ(p.part<QPushButton>("focusButton")->text(), QStringLiteral("Pause"));
    EXPECT_TRUE(p.shown(p.part<QPushButton>("resetButton")));
    EXPECT_EQ(time->palette().color(QPalette::WindowText),
              p.menu->palette().color(QPalette::WindowText));

    p.click(p.part<QPushButton>("focusButton"));
    EXPECT_EQ(p.c().state().timer().phase(p.c().now()), FocusTimer::Phase::Paused);
    EXPECT_EQ(p.part<QPushButton>("focusButton")->text(), QStringLiteral("Resume"));
    EXPECT_EQ(time->palette().color(QPalette::WindowText), secondaryColor(p.menu->palette()));

    p.click(p.part<QPushButton>("focusButton"));
    p.f.clock.seconds += 120;
    ASSERT_TRUE(spinUntil([&] { return time->text() == QStringLiteral("Time's up"); }, 3000));
    EXPECT_EQ(time->palette().color(QPalette::WindowText), orange());
    EXPECT_EQ(p.part<QPushButton>("focusButton")->text(), QStringLiteral("Start Focus"));
    EXPECT_TRUE(p.shown(p.part<QPushButton>("resetButton")));

    p.click(p.part<QPushButton>("resetButton"));
    EXPECT_EQ(p.c().state().timer().phase(p.c().now()), FocusTimer::Phase::Idle);
    EXPECT_TRUE(p.shown(p.part<QAbstractSpinBox>("minutesStepper")));
}

TEST(CompanionPanel, DroppedTextFileThenPhoto) {
    Panel p;
    const QString text = p.f.writeText(QStringLiteral("notes.txt"), "just words\n");
    const QString photo = p.f.writePng(QStringLiteral("photo.png"), testing::photo(300, 200));
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(),
              QStringLiteral("Shown in dots on the display"));
    EXPECT_EQ(p.part<QPushButton>("chooseButton")->text(), QStringLiteral("Choose Picture\u2026"));
    EXPECT_FALSE(p.shown(p.part<QPushButton>("clearPictureButton")));
    EXPECT_FALSE(p.shown(p.part<SegmentedControl>("fillControl")));

    p.dropFile(text);
    p.waitForPicture();
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(), QStringLiteral("That file isn't a picture"));
    EXPECT_TRUE(p.shown(p.part<QLabel>("pictureHint")));
    EXPECT_FALSE(p.c().wallpaper().has_value());

    p.dropFile(photo);
    // The conversion runs off the main thread; the panel says so meanwhile.
    EXPECT_TRUE(p.menu->findChild<PictureLoader*>()->busy());
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(), QStringLiteral("Converting\u2026"));
    EXPECT_FALSE(p.menu->openPicture(photo));  // one at a time
    p.waitForPicture();
    ASSERT_TRUE(p.c().wallpaper().has_value());
    EXPECT_TRUE(p.c().wallpaper()->fill);
    EXPECT_EQ(p.c().state().wallpaperID, p.c().wallpaper()->id);
    EXPECT_EQ(p.c().state().mode, DeckMode::Wallpaper);
    EXPECT_TRUE(p.c().state().currentLook().showPicture);
    EXPECT_EQ(p.part<WallpaperPreview>("preview")->image(), p.c().wallpaper());
    EXPECT_FALSE(p.shown(p.part<QLabel>("pictureHint")));
    EXPECT_EQ(p.part<QPushButton>("chooseButton")->text(), QStringLiteral("Change\u2026"));
    EXPECT_TRUE(p.shown(p.part<QPushButton>("clearPictureButton")));
    EXPECT_TRUE(p.shown(p.part<SegmentedControl>("fillControl")));
    EXPECT_EQ(p.part<SegmentedControl>("fillControl")->currentIndex(), 0);

    p.click(p.part<SegmentedControl>("fillControl")->segment(1));
    EXPECT_FALSE(p.c().wallpaper()->fill);
    EXPECT_FALSE(p.part<WallpaperPreview>("preview")->image()->fill);

    // A failure while a picture shows keeps it; the error appears once the picture is cleared.
    p.dropFile(text);
    p.waitForPicture();
    EXPECT_TRUE(p.c().wallpaper().has_value());
    EXPECT_FALSE(p.shown(p.part<QLabel>("pictureHint")));
    p.click(p.part<QPushButton>("clearPictureButton"));
    EXPECT_FALSE(p.c().wallpaper().has_value());
    EXPECT_FALSE(p.c().state().wallpaperID.has_value());
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(), QStringLiteral("That file isn't a picture"));
}

TEST(CompanionPanel, DropWithoutAFileIsRefused) {
    Panel p;
    QMimeData data;
    data.setUrls({QUrl(QStringLiteral("https://example.invalid/a.png"))});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p.part<WallpaperPreview>("preview"), &drop);
    EXPECT_FALSE(drop.isAccepted());
    EXPECT_FALSE(p.menu->findChild<PictureLoader*>()->busy());
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(),
              QStringLiteral("Shown in dots on the display"));
}

TEST(CompanionPanel, ChooserOpensAPictureAndCancelDoesNothing) {
    QString chosen;
    PanelOptions options;
    options.choosePicture = [&](QWidget*) { return chosen; };
    Panel p(options);
    QSignalSpy dialogs(p.menu.get(), &CompanionPanel::dialogOpening);
    QSignalSpy closed(p.menu.get(), &CompanionPanel::dialogClosed);
    p.click(p.part<QPushButton>("chooseButton"));
    EXPECT_EQ(dialogs.count(), 1);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(p.menu->findChild<PictureLoader*>()->busy());
    EXPECT_FALSE(p.c().wallpaper().has_value());
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(),
              QStringLiteral("Shown in dots on the display"));
    chosen = p.f.writePng(QStringLiteral("c.png"), testing::photo(50, 50));
    p.click(p.part<QPushButton>("chooseButton"));
    p.waitForPicture();
    ASSERT_TRUE(p.c().wallpaper().has_value());
    EXPECT_TRUE(p.c().wallpaper()->fill);
    EXPECT_EQ(p.c().wallpaper()->width, 50);
}

TEST(CompanionPanel, VoiceAgentSettingsFollowTheChosenAgent) {
    Panel p;
    auto* copy = p.part<SetupCopyButton>("copyButton");
    // Nothing chosen and nothing installed: no option of an agent that is not there.
    if (p.f.voice().noAgentInstalled()) {
        EXPECT_FALSE(p.shown(p.part<QCheckBox>("fastRepliesBox")));
        EXPECT_TRUE(p.part<QLabel>("agentExplanation")->text().contains(QStringLiteral("Set up agents")));
        p.f.voice().setVoiceAgent(VoiceAgent::Claude);
    }
    EXPECT_EQ(p.part<QComboBox>("agentPicker")->currentText(), QStringLiteral("Claude Code"));
    EXPECT_TRUE(p.shown(p.part<QCheckBox>("fastRepliesBox")));
    EXPECT_FALSE(p.shown(p.part<QPlainTextEdit>("customCommandField")));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy Claude Code setup"));
    EXPECT_EQ(copy->toolTip(), QStringLiteral("claude mcp add --scope user --transport http "
                                              "velmora http://127.0.0.1:7878/mcp"));
    p.click(p.part<QCheckBox>("fastRepliesBox"));
    EXPECT_EQ(p.f.voice().fastVoiceModel(), p.part<QCheckBox>("fastRepliesBox")->isChecked());

    QTest::keyClick(p.part<QComboBox>("agentPicker"), Qt::Key_Down);
    EXPECT_EQ(p.f.voice().voiceAgent(), VoiceAgent::Codex);
    EXPECT_FALSE(p.shown(p.part<QCheckBox>("fastRepliesBox")));
    EXPECT_EQ(p.part<QLabel>("agentExplanation")->text(),
              QStringLiteral(
                  "Runs codex exec in a read-only sandbox with only Velmora's tools approved."));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy Codex setup"));

    p.f.voice().setVoiceAgent(VoiceAgent::Grok);
    EXPECT_EQ(p.part<QComboBox>("agentPicker")->currentText(), QStringLiteral("Grok"));
    EXPECT_EQ(p.part<QLabel>("agentExplanation")->text(),
              QStringLiteral("Runs grok -p with only Velmora's tools allowed. Add Velmora to it "
                             "once with the setup button below."));

    p.f.voice().setVoiceAgent(VoiceAgent::Custom);
    EXPECT_TRUE(p.shown(p.part<QPlainTextEdit>("customCommandField")));
    EXPECT_EQ(p.part<QPlainTextEdit>("customCommandField")->placeholderText(),
              QStringLiteral("e.g. my-agent -p \"$VELMORA_PROMPT\""));
    EXPECT_EQ(p.part<QLabel>("agentExplanation")->text(),
              QStringLiteral("Runs in zsh. Uses $VELMORA_PROMPT, $VELMORA_MCP_URL and "
                             "$VELMORA_MCP_CONFIG. The reply is stdout, or whatever it writes to "
                             "$VELMORA_REPLY_FILE."));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy MCP URL"));
    EXPECT_EQ(copy->toolTip(), QStringLiteral("http://127.0.0.1:7878/mcp"));

    QTest::keyClicks(p.part<QPlainTextEdit>("customCommandField"), QStringLiteral("my-agent -p x"));
    EXPECT_EQ(p.f.voice().customVoiceCommand(), QStringLiteral("my-agent -p x"));
    // Stored at once: a companion started afresh reads it back.
    QTemporaryDir elsewhere;
    velmora::testing::CompanionRig rig(elsewhere);
    VoiceRelayConfig relay;
    relay.dataDirectory = rig.store.dataDirectory();
    VoiceRequests restarted(rig.companion, relay);
    EXPECT_EQ(restarted.customVoiceCommand(), QStringLiteral("my-agent -p x"));
    EXPECT_EQ(restarted.voiceAgent(), VoiceAgent::Custom);
}

}  // namespace
}  // namespace velmora::ui
