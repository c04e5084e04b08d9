// Whether the display may open a window, from the environment Qt reads: the platforms it tries
// and what each of them needs.
#include "display/display_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace velmora::display {
namespace {

// The environments are built by hand and current() is not called, so the session the test runs in
// has no influence. Fields a case leaves out are empty strings.
TEST(DisplayServer, ThePlatformsQtTries) {
    struct Case {
        DisplayServerEnvironment env;
        QStringList tried;
    };
    // With nothing set only xcb is left. The offscreen case shows that a named platform replaces
    // the defaults even though DISPLAY is set, and the last one that options and a trailing
    // semicolon are dropped.
    for (const Case& c : {
             Case{{}, {QStringLiteral("xcb")}},
             Case{{.sessionType = QStringLiteral("wayland")},
                  {QStringLiteral("wayland"), QStringLiteral("xcb")}},
             Case{{.waylandDisplay = QStringLiteral("wayland-1")},
                  {QStringLiteral("wayland"), QStringLiteral("xcb")}},
             Case{{.platform = QStringLiteral("offscreen"), .display = QStringLiteral(":0")},
                  {QStringLiteral("offscreen")}},
             Case{{.platform = QStringLiteral("wayland-egl;xcb:no_mitshm;")},
                  {QStringLiteral("wayland-egl"), QStringLiteral("xcb")}},
         }) {
        EXPECT_EQ(platformsTried(c.env), c.tried) << c.env.platform.toStdString();
    }
}

TEST(DisplayServer, SaysWhatIsMissingOnlyWhenNothingQtTriesCanStart) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QString withSocket = runtime.filePath(QStringLiteral("with"));
    ASSERT_TRUE(QDir().mkpath(withSocket));
    // An ordinary file is enough here, because noDisplayServer() checks only that the name exists.
    QFile socket(withSocket + QStringLiteral("/wayland-0"));
    ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
    // A runtime folder that exists but has no wayland-0 in it, for the cases where the search on
    // disk must fail.
    const QString empty = runtime.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(empty));

    struct Case {
        DisplayServerEnvironment env;
        const char* says;  // empty: a window can be tried
    };
    // The refusals come first. Two of them set the variable of the wrong server: WAYLAND_DISPLAY
    // does not help xcb, nor DISPLAY wayland. In the accepted lists "wayland;xcb" and
    // "xcb;linuxfb" the first platform lacks its server and the second one decides.
    for (const Case& c : {
             Case{{.runtimeDirectory = empty}, "DISPLAY is not set"},
             Case{{.sessionType = QStringLiteral("wayland"), .runtimeDirectory = empty},
                  "neither DISPLAY nor WAYLAND_DISPLAY is set"},
             Case{{.platform = QStringLiteral("xcb"), .waylandDisplay = QStringLiteral("w")},
                  "for QT_QPA_PLATFORM=xcb: DISPLAY is not set"},
             Case{{.platform = QStringLiteral("wayland"),
             .display = QStringLiteral(":0"),
             .runtimeDirectory = empty},
                  "for QT_QPA_PLATFORM=wayland: WAYLAND_DISPLAY is not set"},
             Case{{.display = QStringLiteral(":0")}, ""},
             Case{{.platform = QStringLiteral("wayland"), .waylandDisplay = QStringLiteral("w")},
                  ""},
             // A compositor's default socket is found without WAYLAND_DISPLAY.
             Case{{.platform = QStringLiteral("wayland"), .runtimeDirectory = withSocket}, ""},
             Case{{.platform = QStringLiteral("wayland;xcb"), .display = QStringLiteral(":1")}, ""},
             Case{{.platform = QStringLiteral("offscreen")}, ""},
             Case{{.platform = QStringLiteral("minimal")}, ""},
             Case{{.platform = QStringLiteral("xcb;linuxfb")}, ""},
         }) {
        SCOPED_TRACE(c.env.platform.toStdString() + " " + c.says);
        const QString said = noDisplayServer(c.env);
        // Needs its own check, since every string contains the empty one and the test below would
        // pass for any message.
        if (*c.says == '\0') {
            EXPECT_TRUE(said.isEmpty()) << said.toStdString();
            continue;
        }
        EXPECT_TRUE(said.contains(QLatin1String(c.says))) << said.toStdString();
        // Every refusal must also name the way out, whichever variable is missing.
        EXPECT_TRUE(said.contains(QLatin1String("--headless"))) << said.toStdString();
    }
}

}  // namespace
}  // namespace velmora::display
