#pragma once
// The display's one table of input: which keys and which pointer (or touch) gestures do what.
// The window maps its events through here, and --help and the "?" overlay print the same table.
// Thread: any; pure functions over Qt's key codes.

#include <QRectF>
#include <QString>
#include <Qt>
#include <optional>

namespace velmora::display {

enum class Action {
    CompleteTask,  // the current task is done; the next open one comes up. While a notice
                   // shows it dismisses the notice instead.
    PreviousTask,
    NextTask,
    ToggleFocus,  // start the focus timer, or pause it while it runs
    NextMode,
    NextScene,
    Ask,  // type a question: Return sends it, Escape cancels
    ToggleFullScreen,
    LeaveFullScreen,
    ShowHelp,
    Quit,
};

// The action of a key pressed while no question is being typed.
std::optional<Action> actionForKey(int key, Qt::KeyboardModifiers modifiers);

// Where a pointer or touch lands on the window, in the window's coordinates.
enum class Zone { Left, Middle, Right };
Zone zoneAt(const QRectF& window, double x);

// A short tap, a press held for kHoldMilliseconds, or a wheel step.
inline constexpr int kHoldMilliseconds = 800;
std::optional<Action> actionForTap(Zone zone);
std::optional<Action> actionForHold(Zone zone);
// `steps` > 0 when the wheel turns away from the person (up).
std::optional<Action> actionForWheel(int steps);

// The table, one line per action: the keys, then the pointer, then what it does.
QString inputTableText();

}  // namespace velmora::display
