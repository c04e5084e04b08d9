// The panel against a real companion in a temporary folder: typing, clicking segments and
// buttons, dropping files, and reading back both the companion's state and the panel's texts.
#include "companion/ui/companion_panel.h"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "companion/ui/device_request_row.h"
#include "companion/ui/device_row.h"
#include "companion/ui/picture_loader.h"
#include "companion/ui/tasks_section.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/task_row.h"
#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/voice_agent_settings.h"
#include "companion/ui/wallpaper_preview.h"
#include "kit/model/task_op.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;
using testing::spinUntil;

struct Panel {
    CompanionFixture f;
    std::unique_ptr<CompanionPanel> menu;

    explicit Panel(PanelOptions options = {}, std::vector<KnownDevice> remembered = {})
        : f(remembered) {
        menu = std::make_unique<CompanionPanel>(f.sources(), std::move(options));
        menu->show();
    }
    Companion& c() { return *f; }
    bool shown(QWidget* w) const { return w->isVisibleTo(menu.get()); }
    void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    void dropFile(const QString& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QWidget* preview = part<WallpaperPreview>("preview");
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(preview, &enter);
        EXPECT_TRUE(part<WallpaperPreview>("preview")->dropTargeted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(preview, &drop);
        EXPECT_FALSE(part<WallpaperPreview>("preview")->dropTargeted());
    }
    void waitForPicture() {
        ASSERT_TRUE(spinUntil([&] { return !menu->findChild<PictureLoader*>()->busy(); }));
    }
    // The one widget of the panel with this object name.
    template <class T>
    T* part(const char* name) const {
        return testing::part<T>(menu.get(), name);
    }
    // The rows in the container with this object name, in the order shown.
    template <class Row>
    std::vector<Row*> rows(const char* container) const {
        return testing::rowsIn<Row>(menu.get(), container);
    }
};

TEST(CompanionPanel, DevicesSectionShowsItsHintOnlyWithNothingToList) {
    Panel p;
    EXPECT_TRUE(p.shown(p.part<QLabel>("devicesHint")));
    EXPECT_EQ(p.part<QLabel>("devicesHint")->text(),
              QStringLiteral("None yet. Open Velmora on an iPhone or iPad on the same Wi-Fi."));

    p.f.invite("k1", "Kitchen");
    ASSERT_EQ(p.rows<DeviceRequestRow>("requestRows").size(), 1u);
    EXPECT_FALSE(p.shown(p.part<QLabel>("devicesHint")));
    EXPECT_TRUE(p.rows<DeviceRow>("deviceRows").empty());

    // Allowing moves it from the requests to the known devices.
    p.click(p.rows<DeviceRequestRow>("requestRows")[0]->allowButton());
    EXPECT_TRUE(p.rows<DeviceRequestRow>("requestRows").empty());
    ASSERT_EQ(p.rows<DeviceRow>("deviceRows").size(), 1u);
    // Its request was its last sighting.
    EXPECT_EQ(p.rows<DeviceRow>("deviceRows")[0]->statusLabel()->text(), QStringLiteral("Last seen now"));
    EXPECT_FALSE(p.shown(p.part<QLabel>("devicesHint")));

    p.f.invite("k1", "Kitchen");
    EXPECT_EQ(p.rows<DeviceRow>("deviceRows")[0]->statusLabel()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(p.part<QLabel>("statusLabel")->text(), QStringLiteral("MCP: Starting\u2026"));
    p.c().setMcpStatus(QStringLiteral("Port 7878 unavailable"));
    EXPECT_EQ(p.part<QLabel>("statusLabel")->text(), QStringLiteral("MCP: Port 7878 unavailable"));
}

TEST(CompanionPanel, LastSeenMovesOnWhileThePanelIsOpen) {
    const Date start{1'800'000'000.0};
    Panel p({}, {KnownDevice{"desk", "Desk", true, Date{start.seconds - 30}, std::nullopt}});
    ASSERT_EQ(p.rows<DeviceRow>("deviceRows").size(), 1u);
    auto* status = p.rows<DeviceRow>("deviceRows")[0]->statusLabel();
    EXPECT_EQ(status->text(), QStringLiteral("Last seen 30 seconds ago"));
    p.f.clock.seconds += 5 * 60;
    EXPECT_TRUE(spinUntil(
        [&] { return status->text() == QStringLiteral("Last seen 5 minutes ago"); }, 3000));
}

TEST(CompanionPanel, ARowThatRemovesItsOwnItemLeavesThePanel) {
    Panel p({}, {KnownDevice{"desk", "Desk", true, std::nullopt, std::nullopt}});
    p.c().applyOps({TaskOp::Add{Uuid::random(), "Gone soon", false, p.c().now()}});
    TaskRow* task = p.rows<TaskRow>("taskRows").at(0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(task, &enter);
    p.click(task->deleteButton());
    EXPECT_TRUE(p.c().state().tasks().empty());
    EXPECT_TRUE(p.rows<TaskRow>("taskRows").empty());
    EXPECT_TRUE(p.shown(p.part<QLabel>("tasksHint")));

    p.click(p.rows<DeviceRow>("deviceRows").at(0)->forgetButton());
    EXPECT_TRUE(p.f.devices().knownDevices().empty());
    EXPECT_TRUE(p.rows<DeviceRow>("deviceRows").empty());
    EXPECT_TRUE(p.shown(p.part<QLabel>("devicesHint")));
    // The rows go once the event loop runs again.
    QPointer<TaskRow> guard(task);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST(CompanionPanel, RowsKeepTheirHoverAcrossRedraws) {
    Panel p;
    p.c().applyOps({TaskOp::Add{Uuid::random(), "First", false, p.c().now()}});
    TaskRow* row = p.rows<TaskRow>("taskRows").at(0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    p.c().applyOps({TaskOp::Add{Uuid::random(), "Second", false, p.c().now()}});
    ASSERT_EQ(p.rows<TaskRow>("taskRows").size(), 2u);
    EXPECT_EQ(p.rows<TaskRow>("taskRows")[0], row);
    EXPECT_TRUE(row->hovering());
}

TEST(CompanionPanel, AddingATaskTrimsTheTitleAndEmptiesTheField) {
    Panel p;
    EXPECT_TRUE(p.shown(p.part<QLabel>("tasksHint")));
    EXPECT_EQ(p.part<QLabel>("tasksHint")->text(),
              QStringLiteral("No tasks yet. Add one here or ask your agent."));
    EXPECT_FALSE(p.shown(p.part<QScrollArea>("taskList")));
    EXPECT_FALSE(p.part<QPushButton>("addButton")->isEnabled());

    QTest::keyClicks(p.part<QLineEdit>("newTaskField"), QStringLiteral(" \t  "));
    EXPECT_FALSE(p.part<QPushButton>("addButton")->isEnabled());
    QTest::keyClick(p.part<QLineEdit>("newTaskField"), Qt::Key_Return);
    EXPECT_TRUE(p.c().state().tasks().empty());

    p.part<QLineEdit>("newTaskField")->clear();
    QTest::keyClicks(p.part<QLineEdit>("newTaskField"), QStringLiteral("Call the dentist"));
    p.click(p.part<QPushButton>("addButton"));
    ASSERT_EQ(p.c().state().tasks().size(), 1u);
    const auto first = p.c().state().currentID;
    EXPECT_FALSE(p.shown(p.part<QLabel>("tasksHint")));
    EXPECT_TRUE(p.shown(p.part<QScrollArea>("taskList")));

    QTest::keyClicks(p.part<QLineEdit>("newTaskField"), QStringLiteral("   Water the plants  "));
    EXPECT_TRUE(p.part<QPushButton>("addButton")->isEnabled());
    QTest::keyClick(p.part<QLineEdit>("newTaskField"), Qt::Key_Return);
    ASSERT_EQ(p.c().state().tasks().size(), 2u);
    EXPECT_EQ(p.c().state().tasks()[1].title, "Water the plants");
    EXPECT_EQ(p.c().state().currentID, first);  // not made current
    EXPECT_TRUE(p.part<QLineEdit>("newTaskField")->text().isEmpty());
    EXPECT_EQ(p.rows<TaskRow>("taskRows").size(), 2u);
}

TEST(CompanionPanel, FortyTasksScrollWithinTheListHeight) {
    Panel p;
    std::vector<TaskOp> ops;
    for (int i = 0; i < 40; ++i)
        ops.push_back(TaskOp::Add{Uuid::random(), "Task " + std::to_string(i), false, p.c().now()});
    p.c().applyOps(ops);
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(p.rows<TaskRow>("taskRows").size(), 40u);
    EXPECT_LE(p.part<QScrollArea>("taskList")->height(), TasksSection::kTaskListMaxHeight);
    EXPECT_GT(p.part<QScrollArea>("taskList")->verticalScrollBar()->maximum(), 0);
}

TEST(CompanionPanel, ClearDoneIsEnabledOnlyWithADoneTask) {
    Panel p;
    const Uuid a = Uuid::random(), b = Uuid::random();
    p.c().applyOps(
        {TaskOp::Add{a, "A", false, p.c().now()}, TaskOp::Add{b, "B", false, p.c().now()}});
    EXPECT_FALSE(p.part<QPushButton>("clearDoneButton")->isEnabled());
    p.click(p.rows<TaskRow>("taskRows")[0]->doneButton());
    EXPECT_TRUE(p.part<QPushButton>("clearDoneButton")->isEnabled());
    p.click(p.part<QPushButton>("clearDoneButton"));
    ASSERT_EQ(p.c().state().tasks().size(), 1u);
    EXPECT_EQ(p.c().state().tasks()[0].id, b);
    EXPECT_FALSE(p.part<QPushButton>("clearDoneButton")->isEnabled());
}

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
    EXPECT_EQ(p.part<SegmentedControl>("sceneControl")->segment(5)->text(), QStringLiteral("Picture"));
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

TEST(CompanionPanel, TicksOnlyWhileVisible) {
    CompanionFixture f;
    CompanionPanel menu(f.sources());
    const QTimer* tick = testing::part<QTimer>(&menu, "tick");
    EXPECT_FALSE(tick->isActive());
    menu.show();
    EXPECT_TRUE(tick->isActive());
    menu.hide();
    EXPECT_FALSE(tick->isActive());
}

TEST(CompanionPanel, DroppedTextFileThenPhoto) {
    Panel p;
    const QString text = p.f.writeText(QStringLiteral("notes.txt"), "just words\n");
    const QString photo = p.f.writePng(QStringLiteral("photo.png"), testing::photo(300, 200));
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(), QStringLiteral("Shown in dots on the display"));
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
    EXPECT_EQ(p.part<QLabel>("pictureHint")->text(), QStringLiteral("Shown in dots on the display"));
}

TEST(CompanionPanel, ChooserOpensAPictureAndCancelDoesNothing) {
    QString chosen;
    QSignalSpy* opening = nullptr;
    PanelOptions options;
    options.choosePicture = [&](QWidget*) { return chosen; };
    Panel p(options);
    QSignalSpy dialogs(p.menu.get(), &CompanionPanel::dialogOpening);
    (void)opening;
    p.click(p.part<QPushButton>("chooseButton"));
    EXPECT_EQ(dialogs.count(), 1);
    EXPECT_FALSE(p.menu->findChild<PictureLoader*>()->busy());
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

// "Start at login" shows what the desktop's autostart entry says, and a switch that fails leaves
// it as it is and says why.
TEST(CompanionPanel, StartAtLoginFollowsTheAutostartEntry) {
    {
        Panel p;
        EXPECT_EQ(p.part<QCheckBox>("startAtLoginBox"), nullptr);
    }
    bool enabled = false;
    bool failing = false;
    PanelOptions options;
    options.startsAtLogin = [&] { return enabled; };
    options.setStartAtLogin = [&](bool start) -> Result<void, QString> {
        if (failing)
            return unexpected(QStringLiteral("Couldn't write the autostart entry."));
        enabled = start;
        return {};
    };
    Panel p(options);
    QCheckBox* box = p.part<QCheckBox>("startAtLoginBox");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(box->isChecked());
    failing = true;
    box->click();
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(box->toolTip(), QStringLiteral("Couldn't write the autostart entry."));
}

TEST(CompanionPanel, CopyButtonCopiesItsHelpTextAndSaysCopiedForAWhile) {
    PanelOptions options;
    options.copiedFor = std::chrono::milliseconds(300);
    options.mcpPort = 17878;
    Panel p(options);
    auto* copy = p.part<SetupCopyButton>("copyButton");
    p.f.voice().setVoiceAgent(VoiceAgent::Codex);
    p.click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copy->toolTip());
    EXPECT_EQ(copy->toolTip(),
              QStringLiteral("codex mcp add velmora --url http://127.0.0.1:17878/mcp"));
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    ASSERT_TRUE(
        spinUntil([&] { return copy->text() == QStringLiteral("Copy Codex setup"); }, 3000));
    EXPECT_EQ(PanelOptions{}.copiedFor, std::chrono::seconds(2));
}

TEST(CompanionPanel, AskingRunsTheAgentOnceAndShowsItsReply) {
    Panel p;
    p.f.voice().setVoiceAgent(VoiceAgent::Custom);
    p.f.voice().setCustomVoiceCommand(QStringLiteral("sleep 0.3; echo It is sunny"));
    EXPECT_FALSE(p.part<QPushButton>("askButton")->isEnabled());
    QTest::keyClicks(p.part<QLineEdit>("questionField"), QStringLiteral("  "));
    EXPECT_FALSE(p.part<QPushButton>("askButton")->isEnabled());
    QTest::keyClicks(p.part<QLineEdit>("questionField"), QStringLiteral("How is the weather?  "));
    EXPECT_TRUE(p.part<QPushButton>("askButton")->isEnabled());
    EXPECT_FALSE(p.shown(p.part<QLabel>("lastReply")));
    QTest::keyClick(p.part<QLineEdit>("questionField"), Qt::Key_Return);
    EXPECT_TRUE(p.f.voice().askBusy());
    EXPECT_TRUE(p.part<QLineEdit>("questionField")->text().isEmpty());
    EXPECT_FALSE(p.part<QLineEdit>("questionField")->isEnabled());
    EXPECT_FALSE(p.shown(p.part<QPushButton>("askButton")));
    EXPECT_TRUE(p.shown(p.part<QWidget>("askSpinner")));
    ASSERT_TRUE(spinUntil([&] { return !p.f.voice().askBusy(); }, 30000));
    EXPECT_TRUE(p.part<QLineEdit>("questionField")->isEnabled());
    EXPECT_TRUE(p.shown(p.part<QPushButton>("askButton")));
    EXPECT_TRUE(p.shown(p.part<QLabel>("lastReply")));
    EXPECT_EQ(p.part<QLabel>("lastReply")->text(), p.f.voice().lastReply().value_or(QString()));
    EXPECT_FALSE(p.part<QLabel>("lastReply")->text().isEmpty());
}

TEST(CompanionPanel, SecondaryTextFollowsAThemeChange) {
    Panel p;
    p.f.invite("k1", "Kitchen");
    p.click(p.rows<DeviceRequestRow>("requestRows")[0]->allowButton());
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QApplication::setPalette(dark);
    const QColor secondary = secondaryColor(p.menu->palette());
    EXPECT_EQ(p.part<QLabel>("statusLabel")->palette().color(QPalette::WindowText), secondary);
    EXPECT_EQ(p.part<QLabel>("tasksHint")->palette().color(QPalette::WindowText), secondary);
    EXPECT_EQ(p.rows<DeviceRow>("deviceRows")[0]->statusLabel()->palette().color(QPalette::WindowText),
              secondary);
    EXPECT_EQ(p.part<QLabel>("pictureHint")->palette().color(QPalette::WindowText), secondary);
    QApplication::setPalette(before);
}

TEST(CompanionPanel, FooterAndQuit) {
    PanelOptions options;
    options.version = QString();
    Panel p(options);
    EXPECT_EQ(p.part<QLabel>("versionLabel")->text(), QStringLiteral("Version ?"));
    EXPECT_EQ(versionText(QStringLiteral("1.2.3")), QStringLiteral("Version 1.2.3"));
    EXPECT_EQ(p.part<QPushButton>("updatesButton")->text(), QStringLiteral("Check for Updates\u2026"));
    QSignalSpy updates(p.menu.get(), &CompanionPanel::checkForUpdatesRequested);
    QSignalSpy quit(p.menu.get(), &CompanionPanel::quitRequested);
    p.click(p.part<QPushButton>("updatesButton"));
    p.click(p.part<QPushButton>("quitButton"));
    EXPECT_EQ(updates.count(), 1);
    EXPECT_EQ(quit.count(), 1);
}

}  // namespace
}  // namespace velmora::ui
