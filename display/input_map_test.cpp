// The input table: every action has keys, the pointer zones split the window in quarters, and
// modifiers keep the table's keys from firing by accident.
#include "display/input_map.h"

#include <gtest/gtest.h>

namespace velmora::display {
namespace {

TEST(InputMap, KeysMapToTheDocumentedActions) {
    const std::vector<std::pair<int, Action>> table{
        {Qt::Key_Return, Action::CompleteTask},
        {Qt::Key_Enter, Action::CompleteTask},
        {Qt::Key_D, Action::CompleteTask},
        {Qt::Key_Left, Action::PreviousTask},
        {Qt::Key_Up, Action::PreviousTask},
        {Qt::Key_P, Action::PreviousTask},
        {Qt::Key_Right, Action::NextTask},
        {Qt::Key_Down, Action::NextTask},
        {Qt::Key_N, Action::NextTask},
        {Qt::Key_Space, Action::ToggleFocus},
        {Qt::Key_F, Action::ToggleFocus},
        {Qt::Key_Tab, Action::NextMode},
        {Qt::Key_M, Action::NextMode},
        {Qt::Key_S, Action::NextScene},
        {Qt::Key_A, Action::Ask},
        {Qt::Key_Slash, Action::Ask},
        {Qt::Key_F11, Action::ToggleFullScreen},
        {Qt::Key_Escape, Action::LeaveFullScreen},
        {Qt::Key_Question, Action::ShowHelp},
        {Qt::Key_H, Action::ShowHelp},
        {Qt::Key_F1, Action::ShowHelp},
    };
    for (const auto& [key, action] : table)
        EXPECT_EQ(actionForKey(key, Qt::NoModifier), action) << key;
    // Shift is how "?" is typed; Ctrl and Alt belong to the desktop.
    EXPECT_EQ(actionForKey(Qt::Key_Question, Qt::ShiftModifier), Action::ShowHelp);
    EXPECT_EQ(actionForKey(Qt::Key_D, Qt::ControlModifier), std::nullopt);
    EXPECT_EQ(actionForKey(Qt::Key_Tab, Qt::AltModifier), std::nullopt);
    EXPECT_EQ(actionForKey(Qt::Key_Q, Qt::ControlModifier), Action::Quit);
    EXPECT_EQ(actionForKey(Qt::Key_Q, Qt::NoModifier), std::nullopt);
    EXPECT_EQ(actionForKey(Qt::Key_Z, Qt::NoModifier), std::nullopt);
}

TEST(InputMap, PointerZonesTapsHoldsAndWheel) {
    const QRectF window(0, 0, 800, 320);
    EXPECT_EQ(zoneAt(window, 0), Zone::Left);
    EXPECT_EQ(zoneAt(window, 199), Zone::Left);
    EXPECT_EQ(zoneAt(window, 200), Zone::Middle);
    EXPECT_EQ(zoneAt(window, 599), Zone::Middle);
    EXPECT_EQ(zoneAt(window, 600), Zone::Right);
    EXPECT_EQ(actionForTap(Zone::Left), Action::PreviousTask);
    EXPECT_EQ(actionForTap(Zone::Middle), Action::NextMode);
    EXPECT_EQ(actionForTap(Zone::Right), Action::NextTask);
    EXPECT_EQ(actionForHold(Zone::Middle), Action::CompleteTask);
    EXPECT_EQ(actionForHold(Zone::Left), Action::ToggleFocus);
    EXPECT_EQ(actionForWheel(1), Action::PreviousTask);
    EXPECT_EQ(actionForWheel(-1), Action::NextTask);
    EXPECT_EQ(actionForWheel(0), std::nullopt);
}

TEST(InputMap, TheTableNamesEveryRequiredAction) {
    // Wrapped to the terminal's width: a phrase may go on over two lines.
    const QString table = inputTableText().simplified();
    for (const char* words :
         {"complete the current task", "dismiss the notice", "previous task", "next task",
          "start or pause the focus timer", "next mode", "ask", "full screen on/off"})
        EXPECT_TRUE(table.contains(QLatin1String(words))) << words;
}

}  // namespace
}  // namespace velmora::display
