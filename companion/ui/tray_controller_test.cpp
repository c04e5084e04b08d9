// The tray icon's states and texts, where the panel goes, and how it opens and closes. The
// TrayOnX11 cases need a real X server and are run by scripts/tray-test.sh under Xvfb (with
// and without a tray host); on the offscreen platform they skip.
#include "companion/ui/tray_controller.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <algorithm>

#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;
using testing::spinUntil;

TrayOptions trayOptions(std::optional<bool> useTray) {
    TrayOptions o;
    o.useTray = useTray;
    return o;
}

TEST(TrayController, IconAndToolTipFollowRequestsAndConnections) {
    CompanionFixture f({KnownDevice{"desk", "Desk", true, std::nullopt, std::nullopt}});
    TrayController tray(f.sources(), trayOptions(true));
    EXPECT_EQ(tray.state(), TrayState::Idle);
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Velmora: no device connected"));

    f.invite("desk", "Desk");
    EXPECT_EQ(tray.state(), TrayState::Connected);
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Velmora: 1 device connected"));

    f.invite("k1", "Kitchen");
    EXPECT_EQ(tray.state(), TrayState::Request);
    EXPECT_EQ(tray.trayIcon()->toolTip(),
              QStringLiteral("Velmora: \u201CKitchen\u201D wants to connect"));
    f.invite("k2", "Hall");
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Velmora: 2 devices want to connect"));

    EXPECT_TRUE(f.devices().denyRequest(QStringLiteral("k2")));
    EXPECT_TRUE(f.devices().allowRequest(QStringLiteral("k1")));
    EXPECT_EQ(tray.state(), TrayState::Connected);

    // A peer whose device was forgotten before its session closed does not count.
    EXPECT_TRUE(f.devices().forgetDevice(QStringLiteral("desk")));
    EXPECT_EQ(tray.state(), TrayState::Idle);
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Velmora: no device connected"));
}

TEST(TrayController, IconsDifferPerStateAndStandOutOnLightAndDarkPanels) {
    std::vector<QImage> images;
    for (TrayState s : {TrayState::Idle, TrayState::Connected, TrayState::Request}) {
        const QImage image = TrayController::icon(s).pixmap(QSize(22, 22)).toImage();
        ASSERT_EQ(image.size(), QSize(22, 22));
        // Over a white and over a black panel, the drawn pixels differ clearly from both.
        int marked = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > 200 && c.lightness() > 80 && c.lightness() < 190)
                    ++marked;
            }
        EXPECT_GT(marked, 20);
        images.push_back(image);
    }
    // Filled dots cover more than rings; the request adds orange.
    auto inked = [](const QImage& image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += image.pixelColor(x, y).alpha() > 128;
        return n;
    };
    EXPECT_GT(inked(images[1]), inked(images[0]) * 5 / 4);
    EXPECT_EQ(images[2].pixelColor(19, 16).rgb(), orange().rgb());
    EXPECT_NE(images[1], images[2]);
}

// The panel goes beside the icon, seen from the screen edge the icon sits on, never over it,
// and inside the available area; the room it gets there is its height limit.
TEST(TrayController, PanelGoesBesideTheIconAndStaysOnScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QRect available(0, 24, 1280, 776);  // a top bar the desktop reserves
    const QSize panel(362, 600);
    struct Case {
        const char* name;
        QRect icon;
        QRect area;
        QPoint at;
    };
    const Case cases[] = {
        // QRect's centre of 600..623 is 611.
        {"top bar, middle", QRect(600, 0, 24, 24), QRect(0, 28, 1280, 772), QPoint(611 - 181, 28)},
        {"top bar, right corner", QRect(1250, 0, 24, 24), QRect(0, 28, 1280, 772),
         QPoint(1280 - 362, 28)},
        {"bottom bar, left corner", QRect(4, 776, 24, 24), QRect(0, 24, 1280, 748),
         QPoint(0, 772 - 600)},
        {"left dock", QRect(0, 400, 24, 24), QRect(28, 24, 1252, 776), QPoint(28, 411 - 300)},
        {"right dock", QRect(1256, 400, 24, 24), QRect(0, 24, 1252, 776),
         QPoint(1252 - 362, 411 - 300)},
        // The pointer in the middle of the screen is no icon in a bar: all the room, centred.
        {"far from every edge", QRect(640, 400, 1, 1), available, QPoint(640 - 181, 400 - 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect area = TrayController::panelArea(c.icon, screen, available);
        EXPECT_EQ(area, c.area);
        const QPoint at = TrayController::panelPosition(c.icon, panel, screen, available);
        EXPECT_EQ(at, c.at);
        if (c.icon.width() > 1) {
            EXPECT_FALSE(QRect(at, panel).intersects(c.icon));
        }
    }
    // Taller than its room: pinned to the top of it.
    EXPECT_EQ(TrayController::panelPosition(QRect(600, 776, 24, 24), QSize(362, 900), screen,
                                            QRect(0, 0, 1280, 776))
                  .y(),
              0);
}

TEST(TrayController, WithoutATrayThePanelIsAnOrdinaryWindowThatCloses) {
    CompanionFixture f;
    TrayController tray(f.sources(), trayOptions(false));
    EXPECT_FALSE(tray.usesTray());
    tray.start();
    QWidget* window = tray.panelWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowType(), Qt::Window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velmora"));
    EXPECT_TRUE(tray.panel()->findChild<QTimer*>(QStringLiteral("tick"))->isActive());

    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(
        tray.panel()->findChild<QTimer*>(QStringLiteral("tick"))->isActive());  // idle while closed
    tray.showPanel();
    EXPECT_TRUE(window->isVisible());
}

TEST(TrayController, PopupClosesOnEscapeAndTheClosingClickDoesNotReopenIt) {
    CompanionFixture f;
    TrayController tray(f.sources(), trayOptions(true));
    tray.showPanel();
    ASSERT_TRUE(tray.panelVisible());
    EXPECT_EQ(tray.panelWindow()->windowType(), Qt::Popup);
    QTest::keyClick(tray.panelWindow(), Qt::Key_Escape);
    EXPECT_FALSE(tray.panelVisible());
    EXPECT_FALSE(tray.panel()->findChild<QTimer*>(QStringLiteral("tick"))->isActive());

    // The icon's activation that follows a closing press right away is that same press.
    tray.togglePanel();
    EXPECT_FALSE(tray.panelVisible());
    QTest::qWait(350);
    tray.togglePanel();
    EXPECT_TRUE(tray.panelVisible());
    tray.togglePanel();
    EXPECT_FALSE(tray.panelVisible());
}

TEST(TrayController, ContextMenuOpensThePanelAndQuits) {
    CompanionFixture f;
    TrayController tray(f.sources(), trayOptions(true));
    QSignalSpy quit(&tray, &TrayController::quitRequested);
    const auto actions = tray.contextMenu()->actions();
    QStringList texts;
    for (QAction* a : actions)
        if (!a->isSeparator())
            texts << a->text();
    ASSERT_EQ(texts, (QStringList{QStringLiteral("Open Velmora"), QStringLiteral("Quit")}));
    actions.front()->trigger();
    EXPECT_TRUE(tray.panelVisible());
    actions.back()->trigger();
    EXPECT_EQ(quit.count(), 1);
    QSignalSpy menuQuit(&tray, &TrayController::quitRequested);
    QTest::mouseClick(tray.panel()->findChild<QPushButton*>(QStringLiteral("quitButton")),
                      Qt::LeftButton);
    EXPECT_EQ(menuQuit.count(), 1);
}

TEST(TrayController, CheckForUpdatesGoesToTheHandler) {
    CompanionFixture f;
    TrayController tray(f.sources(), trayOptions(false));
    int calls = 0;
    tray.setUpdateHandler([&] { ++calls; });
    QTest::mouseClick(tray.panel()->findChild<QPushButton*>(QStringLiteral("updatesButton")),
                      Qt::LeftButton);
    EXPECT_EQ(calls, 1);
}

// ---- on a real X server

bool onX11() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

// Runs a program to its end; its standard output.
QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000))
        p.kill();
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

TEST(TrayOnX11, WithoutATrayHostThePanelOpensAsAWindow) {
    if (!onX11() || qEnvironmentVariableIsSet("VELMORA_TEST_TRAY_HOST"))
        GTEST_SKIP() << "needs an X server without a tray host (scripts/tray-test.sh)";
    CompanionFixture f;
    TrayController tray(f.sources());
    EXPECT_FALSE(tray.usesTray());
    tray.start();
    ASSERT_TRUE(spinUntil([&] { return tray.panelWindow()->isVisible(); }));
    // The X server sees a mapped top-level window named Velmora.
    QString found;
    ASSERT_TRUE(spinUntil(
        [&] {
            found = run(QStringLiteral("xdotool"),
                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--name"), QStringLiteral("^Velmora$")});
            return !found.isEmpty();
        },
        5000));
    EXPECT_EQ(found.split(QLatin1Char('\n')).size(), 1);
}

// Where the tray host put the icon, once it has stayed there for 300 ms; invalid when it never
// settles. Until the host has embedded it, the icon's window sits at the origin; while the host
// lays out its panel the icon may still move.
QRect steadyIconPlace(const TrayController& tray) {
    QRect icon;
    QElapsedTimer steady;
    const bool settled = spinUntil(
        [&] {
            const QRect now = tray.trayIcon()->geometry();
            if (!now.isValid() || now.isEmpty() || now.topLeft() == QPoint(0, 0)) {
                steady.invalidate();
                return false;
            }
            if (now != icon || !steady.isValid()) {
                icon = now;
                steady.start();
                return false;
            }
            return steady.elapsed() >= 300;
        },
        10000);
    return settled ? icon : QRect();
}

TEST(TrayOnX11, ClickingTheIconOpensThePanelAtTheIcon) {
    if (!onX11() || !qEnvironmentVariableIsSet("VELMORA_TEST_TRAY_HOST"))
        GTEST_SKIP() << "needs an X server with a tray host (scripts/tray-test.sh)";
    ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    CompanionFixture f;
    TrayController tray(f.sources());
    ASSERT_TRUE(tray.usesTray());
    tray.start();
    const QRect icon = steadyIconPlace(tray);
    ASSERT_TRUE(icon.isValid());
    EXPECT_FALSE(tray.panelVisible());
    // The window at the icon's place carries the name "Velmora" for the tray host and
    // assistive tools.
    const QStringList tree =
        run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
            .split(QLatin1Char('\n'));
    const QString place = QStringLiteral("%1x%2+").arg(icon.width()).arg(icon.height());
    const QString absolute = QStringLiteral("  +%1+%2").arg(icon.x()).arg(icon.y());
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const QString& line) {
        return line.contains(QStringLiteral("\"Velmora\"")) && line.contains(place) &&
               line.endsWith(absolute);
    })) << tree.join(QLatin1Char('\n')).toStdString();

    const QPoint centre = icon.center();

    auto click = [&] {
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
             QStringLiteral("click"), QStringLiteral("1")});
    };
    click();
    ASSERT_TRUE(spinUntil([&] { return tray.panelVisible(); }, 5000));
    spinUntil([] { return false; }, 300);
    const QRect panel = tray.panelWindow()->frameGeometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The tray host sits on the top edge: the panel hangs just under the icon, on screen.
    EXPECT_GE(panel.top(), icon.bottom());
    EXPECT_LE(panel.top(), icon.bottom() + 12);
    EXPECT_TRUE(screen.contains(panel)) << panel.x() << "," << panel.y();
    EXPECT_LE(panel.left(), centre.x());

    // A second click on the icon closes it (and does not open it again).
    click();
    ASSERT_TRUE(spinUntil([&] { return !tray.panelVisible(); }, 5000));
    spinUntil([] { return false; }, 500);
    EXPECT_FALSE(tray.panelVisible());
}

// On a 1366 x 768 screen with thirty tasks, a waiting device and "Start at login": the panel
// opens beside the icon without covering it and stays on the screen; the foot's controls are
// in sight (Quit works from the pointer), and every control of the middle comes into sight,
// on the screen, as it takes the focus.
TEST(TrayOnX11, ThirtyTasksFitASmallScreenBesideTheIcon) {
    if (!onX11() || !qEnvironmentVariableIsSet("VELMORA_TEST_TRAY_HOST") ||
        !qEnvironmentVariableIsSet("VELMORA_TEST_SMALL_SCREEN"))
        GTEST_SKIP() << "needs a 1366 x 768 X server with a tray host (scripts/tray-test.sh)";
    ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(screen, QRect(0, 0, 1366, 768));
    CompanionFixture f({KnownDevice{"desk", "Desk", true, std::nullopt, std::nullopt}});
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(f->addTask("Task " + std::to_string(i + 1), false));
    f.invite("k1", "Kitchen");
    TrayOptions options;
    options.panel.startsAtLogin = [] { return false; };
    options.panel.setStartAtLogin = [](bool) -> Result<void, QString> { return {}; };
    TrayController tray(f.sources(), options);
    QSignalSpy quit(&tray, &TrayController::quitRequested);
    tray.start();
    const QRect icon = steadyIconPlace(tray);
    ASSERT_TRUE(icon.isValid());
    auto clickAt = [](QPoint at) {
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
             QStringLiteral("click"), QStringLiteral("1")});
    };
    clickAt(icon.center());
    ASSERT_TRUE(spinUntil([&] { return tray.panelVisible(); }, 5000));
    spinUntil([] { return false; }, 300);

    QWidget* window = tray.panelWindow();
    const QRect panel = window->frameGeometry();
    EXPECT_TRUE(screen.contains(panel)) << panel.y() << "+" << panel.height();
    EXPECT_FALSE(panel.intersects(icon));
    EXPECT_GT(panel.top(), icon.bottom());
    const auto onScreen = [&](QWidget* w) {
        return testing::wholeInSight(w, window) &&
               screen.contains(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    };
    for (const char* name : {"quitButton", "startAtLoginBox", "updatesButton", "versionLabel"})
        EXPECT_TRUE(onScreen(testing::part<QWidget>(window, name))) << name;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible() || w->focusProxy())
            continue;
        w->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(spinUntil([&] { return onScreen(w); }, 2000))
            << w->objectName().toStdString() << " " << w->metaObject()->className();
    }
    auto* quitButton = testing::part<QWidget>(window, "quitButton");
    clickAt(quitButton->mapToGlobal(quitButton->rect().center()));
    EXPECT_TRUE(spinUntil([&] { return quit.count() == 1; }, 5000)) << "Quit did not answer";
}

}  // namespace
}  // namespace velmora::ui
