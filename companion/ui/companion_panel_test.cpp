// The panel against a real companion in a temporary folder: typing, clicking segments and
// buttons, dropping files, and reading back both the companion's state and the panel's texts.
#include "companion/ui/companion_panel.h"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "companion/ui/device_request_row.h"
#include "companion/ui/device_row.h"
#include "companion/ui/fold.h"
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
using testing::wholeInSight;
using Panel = testing::PanelFixture;

TEST(CompanionPanel, DevicesSectionShowsItsHintOnlyWithNothingToList) {
    Panel p;
    EXPECT_TRUE(p.shown(p.part<QLabel>("devicesHint")));
    EXPECT_EQ(
        p.part<QLabel>("devicesHint")->text(),
        QStringLiteral(
            "None yet. Run velmora-display on a computer with a screen on the same network."));

    p.f.invite("k1", "Kitchen");
    ASSERT_EQ(p.rows<DeviceRequestRow>("requestRows").size(), 1u);
    EXPECT_FALSE(p.shown(p.part<QLabel>("devicesHint")));
    EXPECT_TRUE(p.rows<DeviceRow>("deviceRows").empty());

    // Allowing moves it from the requests to the known devices.
    p.click(p.rows<DeviceRequestRow>("requestRows")[0]->allowButton());
    EXPECT_TRUE(p.rows<DeviceRequestRow>("requestRows").empty());
    ASSERT_EQ(p.rows<DeviceRow>("deviceRows").size(), 1u);
    // Its request was its last sighting.
    EXPECT_EQ(p.rows<DeviceRow>("deviceRows")[0]->statusLabel()->text(),
              QStringLiteral("Last seen now"));
    EXPECT_FALSE(p.shown(p.part<QLabel>("devicesHint")));

    p.f.invite("k1", "Kitchen");
    EXPECT_EQ(p.rows<DeviceRow>("deviceRows")[0]->statusLabel()->text(),
              QStringLiteral("Connected"));
    EXPECT_EQ(p.part<QLabel>("statusLabel")->text(), QStringLiteral("MCP: Starting\u2026"));
    p.c().setMcpStatus(QStringLiteral("Port 7878 unavailable"));
    EXPECT_EQ(p.part<QLabel>("statusLabel")->text(), QStringLiteral("MCP: Port 7878 unavailable"));
}

TEST(CompanionPanel, SaysWhileDisplaysCannotFindThisComputerAndWhatToDo) {
    Panel p;
    QLabel* problem = p.part<QLabel>("discoveryProblem");
    EXPECT_FALSE(p.shown(problem));
    p.c().setDiscovery({DiscoveryStatus::State::Failed, QStringLiteral("Daemon not running"), {}});
    EXPECT_TRUE(p.shown(problem));
    const QString text = problem->text();
    for (const char* part :
         {"cannot find this computer", "Daemon not running", "sudo systemctl start avahi-daemon",
          "velmora-display --host 127.0.0.1:"})
        EXPECT_TRUE(text.contains(QLatin1String(part))) << text.toStdString();
    EXPECT_EQ(problem->accessibleName(), text);
    // The daemon came back: advertising resumed and the line goes.
    p.c().setDiscovery({DiscoveryStatus::State::Working, {}, QStringLiteral("Test Host")});
    EXPECT_FALSE(p.shown(problem));
}

TEST(CompanionPanel, NamesAChangeThatCouldNotBeSavedUntilASaveSucceeds) {
    Panel p;
    EXPECT_FALSE(p.shown(p.part<QLabel>("saveFailureLabel")));
    // The data folder replaced by a file: the change is not made, and the panel says why.
    const QString data = p.f.rig->store.dataDirectory();
    ASSERT_TRUE(QDir(data).removeRecursively());
    {
        QFile blocker(data);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(p.c().addTask("Water the plants", false));
    EXPECT_TRUE(p.c().state().tasks().empty());
    EXPECT_TRUE(p.shown(p.part<QLabel>("saveFailureLabel")));
    EXPECT_TRUE(
        p.part<QLabel>("saveFailureLabel")->text().startsWith(QStringLiteral("Not saved: ")))
        << p.part<QLabel>("saveFailureLabel")->text().toStdString();

    ASSERT_TRUE(QFile::remove(data));
    EXPECT_TRUE(p.c().addTask("Water the plants", false));
    EXPECT_FALSE(p.shown(p.part<QLabel>("saveFailureLabel")));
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

// Tasks added while the panel is open make the list grow with them, up to its height limit;
// the list used to stay as high as it was measured before its new rows were shown (about one
// row, with a scroll bar).
TEST(CompanionPanel, TaskListGrowsWithTasksAddedWhileOpen) {
    Panel p;
    auto* list = p.part<QScrollArea>("taskList");
    for (const char* title : {"Water the plants", "Call the dentist", "Book the train"}) {
        p.c().addTask(title, false);
        spinUntil([] { return false; }, 50);
    }
    const auto rows = p.rows<TaskRow>("taskRows");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(list->height(), rows[2]->geometry().bottom());
    const QRect third = rows[2]->geometry();
    EXPECT_TRUE(list->viewport()->rect().contains(
        third.translated(0, -list->verticalScrollBar()->value())));
    for (int i = 0; i < 30; ++i)
        p.c().addTask("More " + std::to_string(i), false);
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(list->height(), TasksSection::kTaskListMaxHeight);
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
}

// The panel keeps within the room it is given: it folds the agent's settings, then the scene
// (not while the display shows it), shortens the task list, and scrolls its middle; the title
// and the foot stay whole, and a control that takes the focus is scrolled into sight.
TEST(CompanionPanel, KeepsWithinItsHeightLimit) {
    PanelOptions options;
    options.startsAtLogin = [] { return false; };
    options.setStartAtLogin = [](bool) -> Result<void, QString> { return {}; };
    // The chooser, as a popup host has it: the panel steps aside while it is open.
    QWidget* steppingAside = nullptr;
    options.choosePicture = [&](QWidget*) {
        steppingAside->hide();
        return QString();
    };
    Panel p(options);
    steppingAside = p.menu.get();
    p.f.invite("k1", "Kitchen");
    std::vector<TaskOp> ops;
    for (int i = 0; i < 30; ++i)
        ops.push_back(TaskOp::Add{Uuid::random(), "Task " + std::to_string(i), false, p.c().now()});
    p.c().applyOps(ops);
    p.c().setMode(DeckMode::Tasks);
    auto* panel = p.menu.get();
    const auto settle = [&] {
        spinUntil([] { return false; }, 50);
        panel->adjustSize();
        spinUntil([] { return false; }, 20);
        return panel->height();
    };
    auto* agent = p.part<Fold>("agentFold");
    auto* look = p.part<Fold>("lookFold");
    auto* list = p.part<QScrollArea>("taskList");
    auto* body = p.part<QScrollArea>("panelBody");
    const auto footWhole = [&] {
        for (const char* name : {"quitButton", "updatesButton", "startAtLoginBox", "copyButton"})
            if (!wholeInSight(p.part<QWidget>(name), panel))
                return false;
        return wholeInSight(p.part<QWidget>("statusLabel"), panel);
    };
    const int natural = settle();
    EXPECT_TRUE(agent->isOpen() && look->isOpen()) << "without a limit the panel shows it all";
    EXPECT_EQ(list->height(), TasksSection::kTaskListMaxHeight);

    const int limit = 700;
    ASSERT_GT(natural, limit);
    panel->setHeightLimit(limit);
    EXPECT_LE(settle(), limit);
    EXPECT_FALSE(agent->isOpen());
    EXPECT_FALSE(look->isOpen());
    EXPECT_EQ(agent->header()->text(), QStringLiteral("Agent settings: Claude Code"));
    EXPECT_EQ(look->header()->text(), QStringLiteral("Scene and picture: Rain"));
    EXPECT_GE(list->height(), TasksSection::kTaskListMinHeight);
    EXPECT_TRUE(footWhole());

    // The display shows the scene: its controls are needed, and the list makes room.
    p.c().setMode(DeckMode::Wallpaper);
    EXPECT_LE(settle(), limit);
    EXPECT_TRUE(look->isOpen());
    EXPECT_FALSE(agent->isOpen());

    // Opened by hand, the agent's settings stay open; the middle scrolls, the foot stays whole,
    // and the picker is scrolled into sight as it takes the focus.
    p.click(agent->header());
    EXPECT_TRUE(agent->isOpen());
    EXPECT_LE(settle(), limit);
    EXPECT_GT(body->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(footWhole());
    auto* picker = p.part<QComboBox>("agentPicker");
    picker->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(spinUntil([&] { return wholeInSight(picker, panel); }, 2000));

    // A tiny room: still the title and the foot, and every control that takes the focus comes
    // into sight.
    panel->setHeightLimit(320);
    EXPECT_LE(settle(), 320);
    EXPECT_TRUE(footWhole());
    for (QWidget* w : panel->findChildren<QWidget*>()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible() || w->focusProxy())
            continue;
        w->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(spinUntil([&] { return wholeInSight(w, panel); }, 2000))
            << w->objectName().toStdString() << " " << w->metaObject()->className();
    }

    // No limit: all of it again. Stepping aside for the picture chooser keeps what was folded
    // by hand; a new opening forgets it.
    panel->setHeightLimit(0);
    EXPECT_GT(settle(), limit);
    EXPECT_TRUE(agent->isOpen() && look->isOpen());
    p.click(agent->header());
    EXPECT_FALSE(agent->isOpen());
    p.click(p.part<QPushButton>("chooseButton"));
    panel->show();
    settle();
    EXPECT_FALSE(agent->isOpen());
    panel->hide();
    panel->show();
    settle();
    EXPECT_TRUE(agent->isOpen());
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

// "Start at login" shows what the desktop's autostart entry says, and a switch that fails leaves
// it as it is and says why.
TEST(CompanionPanel, StartAtLoginFollowsTheAutostartEntry) {
    {
        Panel p;
        EXPECT_EQ(p.menu->findChild<QCheckBox*>(QStringLiteral("startAtLoginBox")), nullptr);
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
    EXPECT_EQ(
        p.rows<DeviceRow>("deviceRows")[0]->statusLabel()->palette().color(QPalette::WindowText),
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
    EXPECT_EQ(p.part<QPushButton>("updatesButton")->text(),
              QStringLiteral("Check for Updates\u2026"));
    QSignalSpy updates(p.menu.get(), &CompanionPanel::checkForUpdatesRequested);
    QSignalSpy quit(p.menu.get(), &CompanionPanel::quitRequested);
    p.click(p.part<QPushButton>("updatesButton"));
    p.click(p.part<QPushButton>("quitButton"));
    EXPECT_EQ(updates.count(), 1);
    EXPECT_EQ(quit.count(), 1);
}

}  // namespace
}  // namespace velmora::ui
