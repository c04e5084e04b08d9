// The panel as a keyboard user and a screen reader meet it: the Tab order, the keys that operate
// each kind of control, and the accessible interfaces (roles, names, actions) assistive
// technologies read and drive.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "companion/ui/board_section.h"
#include "companion/ui/companion_panel.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/task_row.h"
#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/tray_controller.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;
using testing::part;

struct OpenPanel {
    CompanionFixture f;
    CompanionPanel panel;

    explicit OpenPanel(PanelOptions options = {}) : panel(f.sources(), std::move(options)) {
        panel.show();
        panel.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&panel));
    }
    Companion& c() { return *f; }
    // The control that has the keyboard focus (a spin box, not the line edit inside it).
    QWidget* focused() const {
        QWidget* w = QApplication::focusWidget();
        if (w && w->parentWidget() && w->parentWidget()->focusProxy() == w)
            return w->parentWidget();
        return w;
    }
    void press(int key) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &panel, Qt::Key(key));
    }
};

QAccessibleInterface* accessible(QObject* object) {
    return QAccessible::queryAccessibleInterface(object);
}

// The text of the label that labels `iface` (a QLabel whose buddy it is).
QString labelOf(QAccessibleInterface* iface) {
    for (const auto& [other, relation] : iface->relations(QAccessible::Label))
        return other->text(QAccessible::Name);
    return {};
}

// The name a screen reader reads for `w`: a combo box's name is its value on this desktop, so
// its label is what names it.
QString accessibleName(QWidget* w) {
    QAccessibleInterface* iface = accessible(w);
    if (!iface)
        return {};
    if (iface->role() == QAccessible::ComboBox)
        return labelOf(iface);
    return iface->text(QAccessible::Name);
}

// Where `w` stands in the panel: its top edge, then its left edge.
std::pair<int, int> place(QWidget* w, QWidget* panel) {
    const QPoint p = w->mapTo(panel, QPoint(0, 0));
    return {p.y(), p.x()};
}

// Every control is reached by Tab once, top to bottom and left to right (a row's controls share
// a line), and every one has a name a screen reader can read. Task rows were made after the
// rest of the panel and used to come last; the board's rows are made later too.
TEST(PanelKeyboard, TabVisitsEveryControlOnceInTheOrderShown) {
    PanelOptions options;
    options.startsAtLogin = [] { return false; };
    options.setStartAtLogin = [](bool) -> Result<void, QString> { return {}; };
    OpenPanel p(options);
    p.f.invite("k1", "Kitchen");
    p.c().addTask("First", false);
    p.c().addTask("Second", false);
    ASSERT_TRUE(p.f.notify("build", "Build failed"));
    ASSERT_TRUE(p.f.setCard("inbox", "Inbox 3"));
    testing::spinUntil([] { return false; }, 50);

    // The order holds as controls come and go: the scene control gains and loses its
    // "Picture" segment with a picture.
    const auto tabCycleFollowsTheLayout = [&](const char* when) {
        SCOPED_TRACE(when);
        testing::spinUntil([] { return false; }, 50);  // new controls show once events run
        part<QLineEdit>(&p.panel, "newTaskField")->setFocus(Qt::TabFocusReason);
        // Back to the top: Shift+Tab until the focus wraps.
        QWidget* start = p.focused();
        std::vector<QWidget*> visited;
        for (int i = 0; i < 80; ++i) {
            p.press(Qt::Key_Tab);
            if (std::find(visited.begin(), visited.end(), p.focused()) != visited.end())
                break;
            visited.push_back(p.focused());
        }
        ASSERT_NE(start, nullptr);
        ASSERT_GT(visited.size(), 20u);
        // The cycle, read from the control nearest the top.
        const auto first = std::min_element(
            visited.begin(), visited.end(),
            [&](QWidget* a, QWidget* b) { return place(a, &p.panel) < place(b, &p.panel); });
        std::rotate(visited.begin(), first, visited.end());
        for (std::size_t i = 0; i < visited.size(); ++i) {
            QWidget* w = visited[i];
            SCOPED_TRACE(w->objectName().toStdString() + " " + accessibleName(w).toStdString());
            EXPECT_TRUE(p.panel.isAncestorOf(w));
            EXPECT_FALSE(accessibleName(w).isEmpty());
            if (i > 0) {
                const auto [y0, x0] = place(visited[i - 1], &p.panel);
                const auto [y1, x1] = place(w, &p.panel);
                const int h0 = visited[i - 1]->height();
                // The next control is on a later line, or further right on the same one.
                EXPECT_TRUE(y1 >= y0 + h0 / 2 || (std::abs(y1 - y0) < h0 && x1 > x0))
                    << "after " << visited[i - 1]->objectName().toStdString() << " "
                    << accessibleName(visited[i - 1]).toStdString();
            }
        }
        // Among them the first task's done mark, the task field and the last control.
        const auto has = [&](QWidget* w) {
            return std::find(visited.begin(), visited.end(), w) != visited.end();
        };
        const auto rows = testing::rowsIn<TaskRow>(&p.panel, "taskRows");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_TRUE(has(rows[0]->doneButton()));
        const auto board = testing::rowsIn<BoardRow>(&p.panel, "boardRows");
        ASSERT_EQ(board.size(), 2u);
        EXPECT_TRUE(has(board[0]->button()));
        EXPECT_TRUE(has(board[1]->button()));
        EXPECT_TRUE(has(part<QLineEdit>(&p.panel, "newTaskField")));
        EXPECT_TRUE(has(part<QPushButton>(&p.panel, "updatesButton")));
        EXPECT_TRUE(has(part<QComboBox>(&p.panel, "agentPicker")));
        const auto* scenes = part<SegmentedControl>(&p.panel, "sceneControl");
        for (int i = 0; i < scenes->count(); ++i)
            EXPECT_TRUE(has(scenes->segment(i))) << scenes->segment(i)->text().toStdString();
    };
    tabCycleFollowsTheLayout("at first");
    const QString photo = p.f.writePng(QStringLiteral("p.png"), testing::photo(64, 32));
    const auto image = WallpaperImage::decodeFile(photo.toStdString(), true, 160);
    ASSERT_TRUE(image);
    ASSERT_FALSE(p.c().showPicture(*image).notSaved());
    ASSERT_EQ(part<SegmentedControl>(&p.panel, "sceneControl")->count(), 6);
    tabCycleFollowsTheLayout("with a picture");
    ASSERT_FALSE(p.c().clearWallpaper().notSaved());
    ASSERT_EQ(part<SegmentedControl>(&p.panel, "sceneControl")->count(), 5);
    tabCycleFollowsTheLayout("after the picture");
}

// A task row's "Show" and delete mark appear while the keyboard is in the row, so Tab reaches
// them, and Enter presses them; a deleted row leaves the focus in the list.
TEST(PanelKeyboard, TaskRowButtonsAreReachedAndPressedByKeys) {
    OpenPanel p;
    p.c().addTask("On the display", true);
    const auto id = p.c().addTask("Water the plants", false);
    ASSERT_TRUE(id);
    TaskRow* row = testing::rowsIn<TaskRow>(&p.panel, "taskRows").at(1);
    EXPECT_FALSE(row->showButton()->isVisibleTo(row));
    row->doneButton()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(row->showButton()->isVisibleTo(row));
    EXPECT_TRUE(row->deleteButton()->isVisibleTo(row));
    p.press(Qt::Key_Space);
    EXPECT_TRUE(p.c().state().task(*id)->done);
    p.press(Qt::Key_Tab);
    EXPECT_EQ(p.focused(), row->showButton());
    p.press(Qt::Key_Return);
    EXPECT_EQ(p.c().state().currentID, id);
    row->deleteButton()->setFocus(Qt::TabFocusReason);
    p.press(Qt::Key_Enter);
    EXPECT_EQ(p.c().state().tasks().size(), 1u);
    // The last row went: the keyboard is on the row before, not past the list.
    EXPECT_EQ(p.focused(), testing::rowsIn<TaskRow>(&p.panel, "taskRows").at(0)->doneButton());
}

// Segments: Space or Enter chooses the focused one, the arrow keys choose its neighbour, and the
// focused one looks different from the same segment without focus.
TEST(PanelKeyboard, SegmentsWorkWithSpaceEnterAndArrows) {
    OpenPanel p;
    auto* modes = part<SegmentedControl>(&p.panel, "modeControl");
    const QImage plain = modes->segment(1)->grab().toImage();
    modes->segment(1)->setFocus(Qt::TabFocusReason);
    EXPECT_NE(modes->segment(1)->grab().toImage(), plain);
    p.press(Qt::Key_Space);
    EXPECT_EQ(p.c().state().mode, DeckMode::Tasks);
    p.press(Qt::Key_Right);
    EXPECT_EQ(p.c().state().mode, DeckMode::Focus);
    EXPECT_EQ(p.focused(), modes->segment(2));
    p.press(Qt::Key_Left);
    p.press(Qt::Key_Left);
    EXPECT_EQ(p.c().state().mode, DeckMode::Clock);
    p.press(Qt::Key_Left);  // stays at the first
    EXPECT_EQ(p.c().state().mode, DeckMode::Clock);
    modes->segment(3)->setFocus(Qt::TabFocusReason);
    p.press(Qt::Key_Return);
    EXPECT_EQ(p.c().state().mode, DeckMode::Wallpaper);
    EXPECT_EQ(modes->currentIndex(), 3);

    auto* behind = part<QCheckBox>(&p.panel, "behindClockBox");
    behind->setFocus(Qt::TabFocusReason);
    p.press(Qt::Key_Return);
    EXPECT_TRUE(p.c().state().currentLook().behindClock);
}

// A screen reader sees each segmented control as a named group of radio buttons; pressing or
// toggling one through its accessible actions chooses it, leaves exactly one checked and
// changes the companion. (A checkable button's own toggle left two checked and changed nothing.)
TEST(PanelAccessibility, SegmentsAreRadioButtonsWhoseActionsChoose) {
    OpenPanel p;
    auto* modes = part<SegmentedControl>(&p.panel, "modeControl");
    QAccessibleInterface* group = accessible(modes);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), QStringLiteral("On the display:"));
    const auto checkedCount = [&] {
        int n = 0;
        for (int i = 0; i < modes->count(); ++i)
            n += accessible(modes->segment(i))->state().checked ? 1 : 0;
        return n;
    };
    for (const QString& action :
         {QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::pressAction()}) {
        SCOPED_TRACE(action.toStdString());
        for (int i : {3, 1, 1}) {
            QAccessibleInterface* segment = accessible(modes->segment(i));
            ASSERT_NE(segment->actionInterface(), nullptr);
            EXPECT_EQ(segment->role(), QAccessible::RadioButton);
            EXPECT_TRUE(segment->state().checkable);
            EXPECT_EQ(segment->text(QAccessible::Name), modes->segment(i)->text());
            EXPECT_TRUE(segment->actionInterface()->actionNames().contains(action));
            segment->actionInterface()->doAction(action);
            EXPECT_EQ(p.c().state().mode, kAllDeckModes[std::size_t(i)]);
            EXPECT_TRUE(segment->state().checked);
            EXPECT_EQ(checkedCount(), 1);
        }
        p.c().setMode(DeckMode::Clock);
    }
    auto* scenes = part<SegmentedControl>(&p.panel, "sceneControl");
    accessible(scenes->segment(2))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(p.c().state().currentLook().scene, Backdrop::Lava);
}

// The voice-agent picker can be set through its accessible list, as a screen reader selects an
// entry of a closed combo box; the picker and the setting follow.
TEST(PanelAccessibility, VoiceAgentIsChosenThroughThePickersAccessibleList) {
    OpenPanel p;
    auto* picker = part<QComboBox>(&p.panel, "agentPicker");
    QAccessibleInterface* combo = accessible(picker);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->role(), QAccessible::ComboBox);
    EXPECT_EQ(labelOf(combo), QStringLiteral("Voice agent"));
    QAccessibleInterface* list = combo->child(0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    EXPECT_TRUE(list->tableInterface()->selectRow(1));
    EXPECT_EQ(p.f.voice().voiceAgent(), VoiceAgent::Codex);
    EXPECT_EQ(picker->currentText(), QStringLiteral("Codex"));
    EXPECT_EQ(combo->text(QAccessible::Value), QStringLiteral("Codex"));
    list->tableInterface()->selectRow(int(kAllVoiceAgents.size()) - 1);
    EXPECT_EQ(p.f.voice().voiceAgent(), VoiceAgent::Custom);
    // The keyboard on the closed picker too.
    picker->setFocus(Qt::TabFocusReason);
    p.press(Qt::Key_Up);
    EXPECT_EQ(p.f.voice().voiceAgent(), VoiceAgent::Goose);
}

// Each check box's accessible Toggle action (which toggles without a click) reaches what the box
// stands for, as a click does.
TEST(PanelAccessibility, CheckBoxesActOnTheirStateHoweverItChanges) {
    OpenPanel p;
    auto toggle = [&](const char* name) {
        QAccessibleInterface* box = accessible(part<QCheckBox>(&p.panel, name));
        ASSERT_NE(box->actionInterface(), nullptr);
        ASSERT_TRUE(box->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::toggleAction()));
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    toggle("behindClockBox");
    EXPECT_TRUE(p.c().state().currentLook().behindClock);
    EXPECT_TRUE(part<QCheckBox>(&p.panel, "behindClockBox")->isChecked());
    p.f.voice().setFastVoiceModel(false);
    toggle("fastRepliesBox");
    EXPECT_TRUE(p.f.voice().fastVoiceModel());
    // And back, by the pointer this time.
    auto* behind = part<QCheckBox>(&p.panel, "behindClockBox");
    QTest::mouseClick(behind, Qt::LeftButton, {}, QPoint(8, behind->height() / 2));
    EXPECT_FALSE(p.c().state().currentLook().behindClock);
}

// The focus stepper is a spin box whose value is the minutes within their real bounds; its
// Increase and Decrease actions step the ladder as the arrow keys do, and a value set outright
// is kept within the bounds.
TEST(PanelAccessibility, FocusStepperHasAValueAndStepActions) {
    OpenPanel p;
    QAccessibleInterface* stepper = accessible(part<QAbstractSpinBox>(&p.panel, "minutesStepper"));
    ASSERT_NE(stepper, nullptr);
    EXPECT_EQ(stepper->role(), QAccessible::SpinBox);
    EXPECT_EQ(stepper->text(QAccessible::Name), QStringLiteral("Focus minutes"));
    QAccessibleValueInterface* value = stepper->valueInterface();
    QAccessibleActionInterface* actions = stepper->actionInterface();
    ASSERT_NE(value, nullptr);
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 25);
    EXPECT_EQ(value->minimumValue().toInt(), 1);
    EXPECT_EQ(value->maximumValue().toInt(), 120);
    EXPECT_EQ(value->minimumStepSize().toInt(), 1);
    EXPECT_EQ(stepper->text(QAccessible::Value), QStringLiteral("25 min"));
    // Its text is what it shows, as a spin box's is: a screen reader says "25 min".
    QAccessibleTextInterface* text = stepper->textInterface();
    ASSERT_NE(text, nullptr);
    const auto shown = [&] { return text->text(0, text->characterCount()); };
    EXPECT_EQ(shown(), QStringLiteral("25 min"));
    struct Piece {
        int offset;
        QAccessible::TextBoundaryType type;
        int shift;  // before, at, after
        const char* text;
        int start;
    };
    for (const Piece& c : {Piece{0, QAccessible::WordBoundary, 0, "25", 0},
                           {4, QAccessible::WordBoundary, 0, "min", 3},
                           {4, QAccessible::WordBoundary, -1, " ", 2},
                           {0, QAccessible::WordBoundary, 1, " ", 2},
                           {6, QAccessible::CharBoundary, 0, "n", 5},
                           {1, QAccessible::CharBoundary, -1, "2", 0},
                           {3, QAccessible::LineBoundary, 0, "25 min", 0},
                           {3, QAccessible::LineBoundary, 1, "", -1}}) {
        int start = 0;
        int end = 0;
        const QString got = c.shift < 0   ? text->textBeforeOffset(c.offset, c.type, &start, &end)
                            : c.shift > 0 ? text->textAfterOffset(c.offset, c.type, &start, &end)
                                          : text->textAtOffset(c.offset, c.type, &start, &end);
        EXPECT_EQ(got, QString::fromLatin1(c.text)) << c.offset << " " << c.type << " " << c.shift;
        EXPECT_EQ(start, c.start) << c.offset << " " << c.type << " " << c.shift;
    }

    actions->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(p.c().state().timer().minutes, 30);
    EXPECT_EQ(value->currentValue().toInt(), 30);
    EXPECT_EQ(shown(), QStringLiteral("30 min"));
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(p.c().state().timer().minutes, 20);
    for (const auto& [set, kept] : {std::pair{45.0, 45}, {7.4, 7}, {1000.0, 120}, {-3.0, 1}}) {
        value->setCurrentValue(set);
        EXPECT_EQ(p.c().state().timer().minutes, kept) << set;
    }
    value->setCurrentValue(QStringLiteral("many"));
    EXPECT_EQ(p.c().state().timer().minutes, 1);
}

// In the picker's open list an entry's action chooses it and closes the list; the pointer's
// highlight alone chooses nothing. Escape in the open list closes the list, not the panel.
TEST(PanelAccessibility, OpenAgentListChoosesByEntryActionAndEscapeClosesOnlyIt) {
    CompanionFixture f;
    TrayController tray(f.sources(), [] {
        TrayOptions o;
        o.useTray = true;
        return o;
    }());
    tray.showPanel();
    ASSERT_TRUE(tray.panelVisible());
    auto* picker = part<QComboBox>(tray.panel(), "agentPicker");
    QAccessibleInterface* list = accessible(picker)->child(0);
    ASSERT_NE(list, nullptr);
    auto row = [&](VoiceAgent agent) { return picker->findData(rawValue(agent)); };

    picker->showPopup();
    ASSERT_TRUE(picker->view()->isVisible());
    // The highlight moving (as the pointer and the arrow keys move it) is no choice.
    picker->view()->setCurrentIndex(picker->model()->index(row(VoiceAgent::Grok), 0));
    QTest::qWait(50);
    EXPECT_TRUE(picker->view()->isVisible());
    EXPECT_EQ(f.voice().voiceAgent(), VoiceAgent::Claude);
    QAccessibleInterface* codex = list->tableInterface()->cellAt(row(VoiceAgent::Codex), 0);
    ASSERT_NE(codex, nullptr);
    ASSERT_NE(codex->actionInterface(), nullptr);
    codex->actionInterface()->doAction(codex->actionInterface()->actionNames().value(0));
    EXPECT_TRUE(testing::spinUntil([&] { return !picker->view()->isVisible(); }));
    EXPECT_EQ(f.voice().voiceAgent(), VoiceAgent::Codex);
    EXPECT_TRUE(tray.panelVisible());

    // Escape, through the window system as a key press arrives.
    picker->showPopup();
    ASSERT_TRUE(picker->view()->isVisible());
    QTest::keyClick(picker->view()->window()->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(testing::spinUntil([&] { return !picker->view()->isVisible(); }));
    QTest::qWait(50);
    EXPECT_TRUE(tray.panelVisible()) << "Escape in the list closed the panel";
    EXPECT_EQ(f.voice().voiceAgent(), VoiceAgent::Codex);
    // With no list open, Escape closes the panel.
    QTest::keyClick(tray.panelWindow()->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(tray.panelVisible());
}

// Every field says what it is for; the multi-line custom command field gives its placeholder as
// its description, since a painted placeholder is no text a screen reader can read.
TEST(PanelAccessibility, FieldsHaveNamesAndTheCustomCommandADescription) {
    OpenPanel p;
    p.f.voice().setVoiceAgent(VoiceAgent::Custom);
    struct Field {
        const char* object;
        const char* name;
    };
    constexpr Field fields[] = {{"newTaskField", "Add a task"},
                                {"questionField", "Ask your agent"},
                                {"customCommandField", "Custom command"},
                                {"minutesStepper", "Focus minutes"}};
    for (const auto& field : fields) {
        SCOPED_TRACE(field.object);
        QWidget* w = part<QWidget>(&p.panel, field.object);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(accessibleName(w), QString::fromUtf8(field.name));
    }
    // A combo box's name is its value on this desktop; its label comes through the relation.
    EXPECT_EQ(labelOf(accessible(part<QComboBox>(&p.panel, "agentPicker"))),
              QStringLiteral("Voice agent"));
    QAccessibleInterface* custom = accessible(part<QPlainTextEdit>(&p.panel, "customCommandField"));
    EXPECT_EQ(custom->role(), QAccessible::EditableText);
    EXPECT_EQ(custom->text(QAccessible::Description),
              QStringLiteral("e.g. my-agent -p \"$VELMORA_PROMPT\""));
}

}  // namespace
}  // namespace velmora::ui
