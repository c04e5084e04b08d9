/*
 * Predicts from environment variables whether Qt can open a window, and words the refusal if not.
 * The variables are captured once into a plain struct, platformsTried() derives from it the
 * ordered platform names, and noDisplayServer() walks them until one looks able to start. Apart
 * from current(), the functions read the environment only through that struct, so they can be
 * called with made-up values.
 */
#include "display/display_server.h"

#include <QDir>
#include <QFileInfo>

namespace velmora::display {

namespace {

bool isX11(const QString& platform) {
    return platform == QLatin1String("xcb");
}

bool isWayland(const QString& platform) {
    // A prefix match, so variants such as wayland-egl count too.
    return platform.startsWith(QLatin1String("wayland"));
}

}  // namespace

DisplayServerEnvironment DisplayServerEnvironment::current() {
    return {qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
            qEnvironmentVariable("WAYLAND_DISPLAY"), qEnvironmentVariable("XDG_SESSION_TYPE"),
            qEnvironmentVariable("XDG_RUNTIME_DIR")};
}

QStringList platformsTried(const DisplayServerEnvironment& env) {
    QStringList tried;
    if (!env.platform.trimmed().isEmpty()) {
        for (const QString& entry : env.platform.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // Keeps what stands before the first colon: "xcb:no_mitshm" gives "xcb".
            const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
            if (!name.isEmpty())
                tried << name;
        }
        // A variable holding only separators, such as ";", gives an empty list here and not the
        // defaults below.
        return tried;
    }
    if (!env.waylandDisplay.isEmpty() || env.sessionType == QLatin1String("wayland"))
        tried << QStringLiteral("wayland");
    tried << QStringLiteral("xcb");
    return tried;
}

QString noDisplayServer(const DisplayServerEnvironment& env) {
    const QStringList tried = platformsTried(env);
    bool x11 = false;
    bool wayland = false;
    for (const QString& platform : tried) {
        if (isX11(platform)) {
            if (!env.display.isEmpty())
                return {};
            x11 = true;
        } else if (isWayland(platform)) {
            if (!env.waylandDisplay.isEmpty())
                return {};
            // Looks only for the name on disk; it does not try to connect.
            if (!env.runtimeDirectory.isEmpty() &&
                QFileInfo::exists(QDir(env.runtimeDirectory).filePath(QStringLiteral("wayland-0"))))
                return {};
            wayland = true;
        } else {
            // One platform of another kind settles it, even after xcb was found lacking:
            // "xcb;linuxfb" gives no message.
            return {};
        }
    }
    if (tried.isEmpty())
        return {};  // nothing Qt would try: its own message says so
    // Reached only when every platform tried lacks its server, so at least one flag is set and the
    // last branch means Wayland alone.
    const QString missing = x11 && wayland
                                ? QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set")
                            : x11 ? QStringLiteral("DISPLAY is not set")
                                  : QStringLiteral("WAYLAND_DISPLAY is not set");
    const QString platform = env.platform.trimmed().isEmpty()
                                 ? QString()
                                 : QStringLiteral(" for QT_QPA_PLATFORM=") + env.platform.trimmed();
    return QStringLiteral("no display server to open the window on") + platform +
           QStringLiteral(": ") + missing +
           QStringLiteral(
               ". Use --headless to run without a window (the frames then go only "
               "to --output, --frame-out and --frame-stream).");
}

}  // namespace velmora::display
