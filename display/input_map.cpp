#include "display/input_map.h"

#include "kit/cli/help_text.h"

namespace velmora::display {

std::optional<Action> actionForKey(int key, Qt::KeyboardModifiers modifiers) {
    const Qt::KeyboardModifiers mods =
        modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (mods == Qt::ControlModifier && key == Qt::Key_Q)
        return Action::Quit;
    if (mods != Qt::NoModifier)
        return std::nullopt;
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_D:
            return Action::CompleteTask;
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_P:
            return Action::PreviousTask;
        case Qt::Key_Right:
        case Qt::Key_Down:
        case Qt::Key_N:
            return Action::NextTask;
        case Qt::Key_Space:
        case Qt::Key_F:
            return Action::ToggleFocus;
        case Qt::Key_Tab:
        case Qt::Key_M:
            return Action::NextMode;
        case Qt::Key_S:
            return Action::NextScene;
        case Qt::Key_A:
        case Qt::Key_Slash:
            return Action::Ask;
        case Qt::Key_F11:
            return Action::ToggleFullScreen;
        case Qt::Key_Escape:
            return Action::LeaveFullScreen;
        case Qt::Key_Question:
        case Qt::Key_H:
        case Qt::Key_F1:
            return Action::ShowHelp;
        default:
            return std::nullopt;
    }
}

Zone zoneAt(const QRectF& window, double x) {
    const double quarter = window.width() / 4;
    if (x < window.left() + quarter)
        return Zone::Left;
    if (x >= window.right() - quarter)
        return Zone::Right;
    return Zone::Middle;
}

std::optional<Action> actionForTap(Zone zone) {
    switch (zone) {
        case Zone::Left:
            return Action::PreviousTask;
        case Zone::Right:
            return Action::NextTask;
        case Zone::Middle:
            return Action::NextMode;
    }
    return std::nullopt;
}

std::optional<Action> actionForHold(Zone zone) {
    switch (zone) {
        case Zone::Middle:
            return Action::CompleteTask;
        case Zone::Left:
        case Zone::Right:
            return Action::ToggleFocus;
    }
    return std::nullopt;
}

std::optional<Action> actionForWheel(int steps) {
    if (steps > 0)
        return Action::PreviousTask;
    if (steps < 0)
        return Action::NextTask;
    return std::nullopt;
}

QString inputTableText() {
    struct Row {
        const char* keys;
        const char* pointer;
        const char* does;
    };
    static constexpr Row kRows[] = {
        {"Return, D", "hold the middle",
         "complete the current task; while a notice shows, dismiss the notice"},
        {"Left, Up, P", "tap the left quarter; wheel up", "previous task"},
        {"Right, Down, N", "tap the right quarter; wheel down", "next task"},
        {"Space, F", "hold the left or right quarter", "start or pause the focus timer"},
        {"Tab, M", "tap the middle", "next mode: clock, tasks, focus, picture"},
        {"S", "", "next scene (then the picture)"},
        {"A, /", "", "ask: type a question; Return sends it, Escape cancels"},
        {"F11", "double-click or double-tap", "full screen on/off"},
        {"Escape", "", "leave full screen"},
        {"?, H, F1", "", "show this table; any key hides it"},
        {"Ctrl+Q", "", "quit"},
    };
    std::vector<cli::TableRow> rows{{"Keys", "Pointer or touch", "Does"}};
    for (const Row& r : kRows)
        rows.push_back({r.keys, r.pointer, r.does});
    return QString::fromStdString(cli::table(rows, {.maxCell = 34}));
}

}  // namespace velmora::display
