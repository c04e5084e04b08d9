// Renders the real panel in a few states, in a light and a dark palette, to PNG files:
//   velmora_panel_shots [OUTPUT_FOLDER] [--tray-only]
// Runs on whatever platform Qt is given (offscreen by default); on X11 with a tray host and
// under Wayland (scripts/wayland-session.sh) it also takes the whole screen with the panel open.
// The files have the screen's device pixel ratio (twice the size on a screen of scale 2).
// Works in a private temporary home, so no real settings or data are read or written.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QPainter>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "companion/mcp/agent_tools.h"
#include "companion/mcp/mcp_server.h"
#include "companion/mcp/tool_table.h"
#include "companion/ui/companion_panel.h"
#include "companion/ui/picture_loader.h"
#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/tray_controller.h"
#include "kit/compositor/icons.h"

using namespace velmora;
using namespace velmora::ui;
using velmora::ui::testing::CompanionFixture;

namespace {

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(40, 40, 42));
    p.setColor(QPalette::WindowText, QColor(236, 236, 236));
    p.setColor(QPalette::Base, QColor(28, 28, 30));
    p.setColor(QPalette::AlternateBase, QColor(48, 48, 50));
    p.setColor(QPalette::Text, QColor(236, 236, 236));
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    p.setColor(QPalette::Button, QColor(58, 58, 60));
    p.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    p.setColor(QPalette::Mid, QColor(80, 80, 82));
    p.setColor(QPalette::Midlight, QColor(70, 70, 72));
    p.setColor(QPalette::Light, QColor(90, 90, 92));
    p.setColor(QPalette::Dark, QColor(20, 20, 20));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(58, 58, 60));
    p.setColor(QPalette::ToolTipText, QColor(236, 236, 236));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    return p;
}

// The companion's MCP endpoint, listening as `velmora` has it: on the usual port when it is
// free, else on one the system picks. The panel's header then reads "Listening on …".
std::unique_ptr<MCPServer> startEndpoint(CompanionFixture& f) {
    auto tools = std::make_shared<const ToolTable>(agentTools(*f, f.devices(), f.board()));
    auto created = MCPServer::create(7878, mcpTools(tools));
    if (!created)
        created = MCPServer::create(0, mcpTools(tools));
    if (!created) {
        std::fprintf(stderr, "the MCP endpoint cannot listen: %s\n",
                     qUtf8Printable(created.error()));
        return nullptr;
    }
    std::unique_ptr<MCPServer> server = std::move(*created);
    server->setOnStateChange([&f](const QString& text) { f->setMcpStatus(text); });
    server->start();
    velmora::ui::testing::spinUntil(
        [&] { return f->mcpStatus().startsWith(QStringLiteral("Listening")); }, 10000);
    return server;
}

// The panel's options as `velmora` has them on a desktop, with the "Start at login" switch.
PanelOptions desktopOptions() {
    PanelOptions options;
    // The built-in icons (the screenshots have none of the person's own).
    options.findIcon = [](std::string_view name) { return compositor::findIcon(name, nullptr); };
    options.version = QStringLiteral("0.1.0");
    auto atLogin = std::make_shared<bool>(false);
    options.startsAtLogin = [atLogin] { return *atLogin; };
    options.setStartAtLogin = [atLogin](bool start) -> velmora::Result<void, QString> {
        *atLogin = start;
        return {};
    };
    return options;
}

bool shoot(CompanionFixture& f, const QString& path,
           const std::function<void(CompanionPanel&)>& tweak = {}) {
    // As `velmora` shows it on a desktop, with the "Start at login" switch.
    const PanelOptions options = desktopOptions();
    const auto endpoint = startEndpoint(f);
    if (!endpoint)
        return false;
    CompanionPanel menu(f.sources(), options);
    menu.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    menu.setAutoFillBackground(true);
    if (tweak)
        tweak(menu);
    menu.show();
    menu.adjustSize();
    velmora::ui::testing::spinUntil([] { return false; }, 300);
    menu.adjustSize();
    const bool ok = menu.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

void populate(CompanionFixture& f) {
    auto& c = *f;
    const char* titles[] = {"Review the quarterly plan", "Water the plants",
                            ("Write the release notes for the display firmware and send them to "
                             "the team before Friday so they can be translated in time"),
                            "Call the dentist", "Book train tickets"};
    std::vector<Uuid> ids;
    for (const char* t : titles)
        ids.push_back(c.addTask(t, false).value_or(Uuid()));
    c.setTaskDone(ids[1], true);
    c.selectTask(ids[0]);
    c.setMode(DeckMode::Tasks);
    f.invite("kitchen", "Kitchen iPad");
    // A new device asks with its certificate: the row shows the code the display shows.
    f.invite("living", "Living Room",
             QCryptographicHash::hash("Living Room's certificate", QCryptographicHash::Sha256));
}

// Two notices (one showing, one waiting) and two cards (one with progress and a lifetime), as
// the command line, an agent and the HTTP API would post them.
bool populateBoard(CompanionFixture& f) {
    NoticeRequest build;
    build.name = "build";
    build.notice.text = "Build failed on main";
    build.notice.icon = "build";
    build.notice.priority = NoticePriority::High;
    bool ok = bool(f.board().notify(std::move(build), "cli"));
    NoticeRequest mail;
    mail.name = "mail";
    mail.notice.text = "Mail from Ana: lunch at noon?";
    mail.notice.icon = "mail";
    ok &= bool(f.board().notify(std::move(mail), "desktop:Thunderbird"));
    CardRequest inbox;
    inbox.card.name = "inbox";
    inbox.card.text = "Inbox 3";
    inbox.card.icon = "mail";
    ok &= bool(f.board().setCard(std::move(inbox), "http"));
    CardRequest deploy;
    deploy.card.name = "deploy";
    deploy.card.text = "Deploy to production";
    deploy.card.icon = "rocket";
    deploy.card.progress = 62;
    deploy.card.lifetime = 45 * 60;
    ok &= bool(f.board().setCard(std::move(deploy), "agent"));
    return ok;
}

// The tray icon's three states at panel sizes, on a light and a dark panel.
bool shootTrayIcons(const QString& out) {
    QImage sheet(3 * 96, 2 * 96, QImage::Format_ARGB32);
    QPainter p(&sheet);
    const TrayState states[] = {TrayState::Idle, TrayState::Connected, TrayState::Request};
    for (int row = 0; row < 2; ++row) {
        p.fillRect(0, row * 96, sheet.width(), 96,
                   row == 0 ? QColor(236, 236, 236) : QColor(30, 30, 30));
        for (int i = 0; i < 3; ++i) {
            const QIcon icon = TrayController::icon(states[i]);
            p.drawPixmap(i * 96 + 8, row * 96 + 8, icon.pixmap(QSize(64, 64)));
            p.drawPixmap(i * 96 + 72, row * 96 + 70, icon.pixmap(QSize(22, 22)));
        }
    }
    p.end();
    const QString path = out + QStringLiteral("/tray-icons.png");
    const bool ok = sheet.save(path, "PNG");
    std::printf("wrote %s\n", path.toLocal8Bit().constData());
    return ok;
}

void addTasks(CompanionFixture& f, int count);

// The panel in a few states, in a light and a dark palette.
bool shootPanels(const QString& out, const QPalette& light) {
    bool ok = true;
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : light);
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        {
            CompanionFixture f;
            ok &= shoot(f, out + QStringLiteral("/empty") + suffix);
        }
        {
            const Date now{1'800'000'000.0};
            CompanionFixture f(
                {KnownDevice{"kitchen", "Kitchen iPad", true, now, std::nullopt},
                 KnownDevice{"desk", "Desk", true, Date{now.seconds - 300}, std::nullopt},
                 KnownDevice{"office", "Office iPhone", false, Date{now.seconds - 86400 * 2},
                             std::nullopt}});
            populate(f);
            ok &= shoot(f, out + QStringLiteral("/busy") + suffix);
        }
        {
            CompanionFixture f;
            f.invite("kitchen", "Kitchen iPad");
            addTasks(f, 2);
            ok &= populateBoard(f);
            ok &= shoot(f, out + QStringLiteral("/board") + suffix);
        }
        {
            // A file that is no picture, and an agent's reply.
            CompanionFixture f;
            const QString text = f.writeText(QStringLiteral("notes.txt"), "words\n");
            f.voice().setVoiceAgent(VoiceAgent::Codex);
            ok &= shoot(f, out + QStringLiteral("/error") + suffix, [&](CompanionPanel& menu) {
                menu.openPicture(text);
                velmora::ui::testing::spinUntil(
                    [&] { return !menu.findChild<velmora::ui::PictureLoader*>()->busy(); });
            });
        }
        {
            CompanionFixture f;
            const QString photo =
                f.writePng(QStringLiteral("photo.png"), velmora::ui::testing::photo(320, 180));
            if (const auto image = WallpaperImage::decodeFile(photo.toStdString(), true))
                ok &= !f->showPicture(*image).notSaved();
            f->startFocus(25, std::nullopt);
            f.clock.seconds += 61;
            f.voice().setVoiceAgent(VoiceAgent::Custom);
            f.voice().setCustomVoiceCommand(QStringLiteral("my-agent -p \"$VELMORA_PROMPT\""));
            ok &= shoot(f, out + QStringLiteral("/picture-timer") + suffix);
        }
    }
    return ok;
}

// `count` tasks (the first current, the second done), as on a busy day.
void addTasks(CompanionFixture& f, int count) {
    const char* titles[] = {"Review the quarterly plan", "Water the plants",
                            "Write the release notes for the display firmware", "Call the dentist",
                            "Book train tickets"};
    std::vector<Uuid> ids;
    for (int i = 0; i < count; ++i) {
        std::string title = titles[i % 5];
        if (i >= 5)
            title += " (" + std::to_string(i / 5 + 1) + ")";
        ids.push_back((*f).addTask(title, false).value_or(Uuid()));
    }
    if (count > 1)
        (*f).setTaskDone(ids[1], true);
    if (count > 0) {
        (*f).selectTask(ids[0]);
        (*f).setMode(DeckMode::Tasks);
    }
}

// On a real X server with a tray host: the whole screen with the panel open at the icon, busy
// (tray-x11.png), or `byTasks` with 0, 5 and 30 tasks (named by the screen's size:
// tray-x11-1366x768-30-tasks.png).
bool shootTrayOnX11(const QString& out, const QPalette& light, bool byTasks) {
    bool ok = true;
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return ok;
    QApplication::setPalette(light);
    velmora::ui::testing::spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return ok;
    const QSize screen = QGuiApplication::primaryScreen()->size();
    const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
    for (const int tasks : byTasks ? std::vector<int>{0, 5, 30} : std::vector<int>{-1}) {
        const Date now{1'800'000'000.0};
        CompanionFixture f({KnownDevice{"kitchen", "Kitchen iPad", true, now, std::nullopt}});
        if (tasks < 0) {
            populate(f);
        } else {
            f.invite("kitchen", "Kitchen iPad");
            addTasks(f, tasks);
        }
        const auto endpoint = startEndpoint(f);
        ok &= endpoint != nullptr;
        TrayOptions options;
        options.panel = desktopOptions();
        TrayController tray(f.sources(), options);
        tray.start();
        velmora::ui::testing::spinUntil(
            [&] { return tray.trayIcon()->geometry().topLeft() != QPoint(0, 0); }, 5000);
        tray.showPanel();
        velmora::ui::testing::spinUntil([] { return false; }, 600);
        const QString path =
            out + (tasks < 0 ? QStringLiteral("/tray-x11.png")
                             : QStringLiteral("/tray-x11-%1-%2-tasks.png").arg(size).arg(tasks));
        const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(path, "PNG");
        std::printf("%s %s (panel %dx%d at %d,%d; icon at %d,%d)\n", saved ? "wrote" : "FAILED",
                    path.toLocal8Bit().constData(), tray.panelWindow()->width(),
                    tray.panelWindow()->height(), tray.panelWindow()->x(), tray.panelWindow()->y(),
                    tray.trayIcon()->geometry().x(), tray.trayIcon()->geometry().y());
        ok &= saved;
        tray.hidePanel();
    }
    return ok;
}

// Under Wayland with a StatusNotifier host: the whole screen as the compositor shows it (grim),
// with the panel open and the item in the bar: busy (tray-wayland.png), or as on X11 `byTasks`
// (tray-wayland-1366x768-30-tasks.png).
bool shootTrayOnWayland(const QString& out, const QPalette& light, bool byTasks) {
    if (!QGuiApplication::platformName().startsWith(QStringLiteral("wayland")))
        return true;
    QApplication::setPalette(light);
    const QSize screen = QGuiApplication::primaryScreen()->size();
    const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
    bool ok = true;
    for (const int tasks : byTasks ? std::vector<int>{0, 5, 30} : std::vector<int>{-1}) {
        const Date now{1'800'000'000.0};
        CompanionFixture f({KnownDevice{"kitchen", "Kitchen iPad", true, now, std::nullopt}});
        if (tasks < 0) {
            populate(f);
        } else {
            f.invite("kitchen", "Kitchen iPad");
            addTasks(f, tasks);
        }
        const auto endpoint = startEndpoint(f);
        if (!endpoint)
            return false;
        TrayOptions options;
        options.panel = desktopOptions();
        options.useTray = true;
        TrayController tray(f.sources(), options);
        tray.start();
        velmora::ui::testing::spinUntil([] { return false; }, 1500);
        tray.showPanel();
        velmora::ui::testing::spinUntil([] { return false; }, 1000);
        const QString path =
            out + (tasks < 0
                       ? QStringLiteral("/tray-wayland.png")
                       : QStringLiteral("/tray-wayland-%1-%2-tasks.png").arg(size).arg(tasks));
        QProcess grim;
        grim.start(QStringLiteral("grim"), {path});
        velmora::ui::testing::spinUntil([&] { return grim.state() == QProcess::NotRunning; });
        const bool saved = grim.exitStatus() == QProcess::NormalExit && grim.exitCode() == 0;
        std::printf("%s %s (panel %dx%d)\n", saved ? "wrote" : "FAILED",
                    path.toLocal8Bit().constData(), tray.panelWindow()->width(),
                    tray.panelWindow()->height());
        ok &= saved;
        tray.hidePanel();
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is written, even on a crash
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    // --tray-only: the whole screen with the panel at the tray icon, nothing else. Inside
    // scripts/wayland-session.sh the folder may be left to the session.
    bool trayOnly = false;
    QString out = qEnvironmentVariable("VELMORA_SESSION_OUT");
    for (const QString& arg : QApplication::arguments().mid(1)) {
        if (arg == QStringLiteral("--tray-only"))
            trayOnly = true;
        else
            out = arg;
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: velmora_panel_shots OUTPUT_FOLDER [--tray-only]\n");
        return 2;
    }
    QDir().mkpath(out);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = QApplication::style()->standardPalette();

    bool ok = true;
    if (!trayOnly) {
        ok &= shootTrayIcons(out);
        ok &= shootPanels(out, light);
    }
    ok &= shootTrayOnX11(out, light, trayOnly);
    ok &= shootTrayOnWayland(out, light, trayOnly);
    return ok ? 0 : 1;
}
