#pragma once
// Whether the display can open a window, decided before Qt's GUI starts: Qt ends a program whose
// platform plugin cannot start with an abort and a message about reinstalling it, so the display
// looks first and says what is missing. Qt tries the platforms of QT_QPA_PLATFORM in order
// ("wayland;xcb", each name before any ":options"); without it, wayland when WAYLAND_DISPLAY is
// set or the session is a Wayland one, then xcb (X11). xcb needs DISPLAY; wayland needs
// WAYLAND_DISPLAY or a compositor's socket at $XDG_RUNTIME_DIR/wayland-0, where a Wayland client
// looks without it. Any other platform (offscreen, minimal, eglfs, linuxfb, vnc, ...) needs no
// display server, or is left to Qt to judge.
// Thread: any; plain values. noDisplayServer looks for the Wayland socket on disk.

#include <QString>
#include <QStringList>

namespace velmora::display {

struct DisplayServerEnvironment {
    QString platform{};          // QT_QPA_PLATFORM
    QString display{};           // DISPLAY
    QString waylandDisplay{};    // WAYLAND_DISPLAY
    QString sessionType{};       // XDG_SESSION_TYPE
    QString runtimeDirectory{};  // XDG_RUNTIME_DIR

    static DisplayServerEnvironment current();
};

// The platforms Qt tries, in order, without their options.
QStringList platformsTried(const DisplayServerEnvironment& env);

// Empty when one of those platforms can be expected to start; otherwise why none can, as a
// sentence that ends by pointing to --headless.
QString noDisplayServer(const DisplayServerEnvironment& env);

}  // namespace velmora::display
