// The panel as a keyboard user and a screen reader meet it: the Tab order, the keys that operate
// each kind of control, and the accessible interfaces (roles, names, actions) assistive
// technologies read and drive.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "companion/ui/companion_panel.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/task_row.h"
#include "companion/ui/testing/ui_testing.h"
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
// rest of the panel and used to come last.
TEST(PanelKeyboard, TabVisitsEveryControlOnceInTheOrderShown) {
    PanelOptions options;
    options.startsAtLogin = [] { return false; };
    options.setStartAtLogin = [](bool) -> Result<void, QString> { return {}; };
    OpenPanel p(options);
    p.f.invite("k1", "Kitchen");
    p.c().addTask("First", false);
    p.c().addTask("Second", false);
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
// them, and Enter presses them.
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
    EXPECT_EQ(group->text(QAccessible::Name), QStringLiteral("Display"));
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
