// velmora: the desktop companion of the dot-matrix desk display.
//
//   velmora [--headless]          run the companion
//   velmora status                the MCP endpoint's state and the connected devices
//   velmora devices               list known devices and waiting requests of the running companion
//   velmora allow|deny ID         answer a waiting request
//   velmora disconnect|reconnect|forget ID
//
// Environment: VELMORA_PEER_PORT and VELMORA_MCP_PORT override the ports (tests run side by side),
// VELMORA_PEER_ADDRESS the address the peer link listens on (default: every interface).
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QSystemTrayIcon>
#include <cstdio>
#include <optional>

#include "app/companion_app.h"
#include "companion/control/control_client.h"
#include "companion/core/companion.h"
#include "companion/core/device_admission.h"
#include "companion/desktop/autostart.h"
#include "companion/desktop/update_dialog.h"
#include "companion/desktop/updater.h"
#include "companion/ui/tray_controller.h"
#include "companion/voice/voice_requests.h"

namespace {

using namespace velmora;

constexpr char kUsage[] =
    "Usage: velmora [--headless] [--no-advertise]\n"
    "       velmora status|devices\n"
    "       velmora allow|deny|disconnect|reconnect|forget ID\n"
    "\n"
    "Runs the Velmora companion: keeps the task list and display settings, serves the display\n"
    "devices on the local network and AI agents at http://127.0.0.1:7878/mcp.\n"
    "\n"
    "Options:\n"
    "  --headless      run without the tray icon and panel\n"
    "  --no-advertise  do not announce the companion on the local network (displays then\n"
    "                  connect by address, port 7879)\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Commands (talk to the running companion):\n"
    "  status       show the MCP endpoint's state and the connected devices\n"
    "  devices      list known devices and waiting requests\n"
    "  allow ID     let a waiting device in          deny ID       refuse a waiting device\n"
    "  disconnect ID  refuse a known device and drop its connection\n"
    "  reconnect ID   allow a known device again     forget ID     remove a known device\n";

int signalPipe[2] = {-1, -1};

// The allocator's policy for a program that stays resident for days. Large blocks (a picture
// sent by an agent, a snapshot of a long task list) get pages of their own that go back to the
// system as soon as they are freed; glibc would otherwise raise that threshold after the first
// such block and keep every later one in the heap for good. Up to 8 MiB freed at the top of a
// heap stays for reuse, so that answers of a few hundred kilobytes, made and freed at a high
// rate, do not fault in fresh pages each time.
void setAllocatorPolicy() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

std::optional<quint16> portFromEnvironment(const char* name, quint16 fallback) {
    if (!qEnvironmentVariableIsSet(name))
        return fallback;
    bool ok = false;
    const int port = qEnvironmentVariable(name).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

int runCommand(const QString& command, const QString& id) {
    auto reply = sendControlRequest({command.toStdString(), id.toStdString()});
    if (!reply) {
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(reply.error()));
        return 1;
    }
    const std::string& text = reply->text;
    FILE* out = reply->ok ? stdout : stderr;
    std::fprintf(out, "%s%s", reply->ok ? "" : "velmora: ", text.c_str());
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', out);
    return reply->ok ? 0 : 1;
}

// SIGINT and SIGTERM end the event loop; every change was saved when it happened.
void quitOnSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
}

std::optional<CompanionAppOptions> optionsFromEnvironment(bool advertise) {
    const auto peerPort = portFromEnvironment("VELMORA_PEER_PORT", 7879);
    const auto mcpPort = portFromEnvironment("VELMORA_MCP_PORT", 7878);
    if (!peerPort || !mcpPort) {
        std::fprintf(
            stderr,
            "velmora: VELMORA_PEER_PORT and VELMORA_MCP_PORT must be ports (1 to 65535).\n");
        return std::nullopt;
    }
    CompanionAppOptions options;
    options.peerPort = *peerPort;
    options.mcpPort = *mcpPort;
    options.advertise = advertise;
    if (qEnvironmentVariableIsSet("VELMORA_PEER_ADDRESS")) {
        const QHostAddress address(qEnvironmentVariable("VELMORA_PEER_ADDRESS"));
        if (address.isNull()) {
            std::fprintf(stderr, "velmora: VELMORA_PEER_ADDRESS is not an address.\n");
            return std::nullopt;
        }
        options.peerAddress = address;
    }
    return options;
}

// The companion with its tray icon and panel, the update checker and its window.
int runWithTray(QApplication& app, CompanionApp& companion, quint16 mcpPort) {
    QApplication::setQuitOnLastWindowClosed(false);
    ui::TrayOptions options;
    options.panel.mcpPort = mcpPort;
    // "Start at login" is the desktop's own autostart entry, not a setting of ours.
    auto autostart = std::make_shared<Autostart>();
    options.panel.startsAtLogin = [autostart] { return autostart->isEnabled(); };
    options.panel.setStartAtLogin = [autostart](bool start) -> Result<void, QString> {
        auto done = autostart->setEnabled(start);
        if (!done)
            return unexpected(done.error().message);
        return {};
    };
    ui::TrayController tray(
        ui::PanelSources{companion.companion(), companion.admission(), companion.voice()}, options);
    QObject::connect(&tray, &ui::TrayController::quitRequested, &app, &QApplication::quit);

    Updater updater;
    UpdateDialog dialog(updater);
    tray.setUpdateHandler([&dialog] { dialog.checkNow(); });
    // A newer version found by a scheduled check: a message at the tray icon (once per version,
    // the updater remembers), which opens the update window when clicked. Without a tray, the
    // window itself, which does not take the focus.
    std::optional<UpdateInfo> announced;
    QObject::connect(&updater, &Updater::updateReminder, &dialog,
                     [&tray, &dialog, &announced](const UpdateInfo& update) {
                         announced = update;
                         if (tray.usesTray()) {
                             tray.trayIcon()->showMessage(
                                 QStringLiteral("Velmora %1 is available").arg(update.version),
                                 QStringLiteral("Click to see what is new."));
                         } else {
                             dialog.showUpdate(update);
                         }
                     });
    companion.setShowPanel([&tray] { tray.showPanel(); });
    tray.start();
    if (tray.usesTray()) {
        QObject::connect(tray.trayIcon(), &QSystemTrayIcon::messageClicked, &dialog,
                         [&dialog, &announced] {
                             if (announced)
                                 dialog.showUpdate(*announced);
                         });
    }
    return app.exec();
}

int runCompanion(QCoreApplication& app, bool headless, bool advertise) {
    const auto options = optionsFromEnvironment(advertise);
    if (!options)
        return 2;
    CompanionApp companion(*options);
    if (auto claimed = companion.claim(); !claimed) {
        // On a desktop, starting Velmora again brings the running one's panel up.
        if (!headless && claimed.error() == QStringLiteral("Velmora is already running.")) {
            auto shown = sendControlRequest({"show-panel", {}});
            if (shown && shown->ok)
                return 0;
        }
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(claimed.error()));
        return 1;
    }
    companion.start();
    quitOnSignals(app);
    std::fprintf(stderr, "velmora: running; devices connect on port %u\n", companion.peerPort());
    if (auto* gui = qobject_cast<QApplication*>(&app))
        return runWithTray(*gui, companion, options->mcpPort);
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    setAllocatorPolicy();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    bool headless = false;
    bool advertise = true;
    QStringList positional;
    for (const QString& arg : args) {
        if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == QStringLiteral("--version")) {
            std::printf("velmora %s\n", VELMORA_VERSION);
            return 0;
        }
        if (arg == QStringLiteral("--headless")) {
            headless = true;
        } else if (arg == QStringLiteral("--no-advertise")) {
            advertise = false;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "velmora: unknown option %s\n\n%s", qUtf8Printable(arg), kUsage);
            return 2;
        } else {
            positional.append(arg);
        }
    }

    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    if (!positional.isEmpty()) {
        QCoreApplication app(argc, argv);
        const QString command = positional.takeFirst();
        static const QStringList withId{QStringLiteral("allow"), QStringLiteral("deny"),
                                        QStringLiteral("disconnect"), QStringLiteral("reconnect"),
                                        QStringLiteral("forget")};
        if ((command == QStringLiteral("devices") || command == QStringLiteral("status")) &&
            positional.isEmpty())
            return runCommand(command, QString());
        if (withId.contains(command) && positional.size() == 1)
            return runCommand(command, positional.front());
        std::fprintf(stderr, "velmora: bad command line\n\n%s", kUsage);
        return 2;
    }

    if (!headless && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "velmora: no display found; running without the tray icon (as --headless).\n");
        headless = true;
    }
    if (headless) {
        QCoreApplication app(argc, argv);
        return runCompanion(app, true, advertise);
    }
    QApplication app(argc, argv);
    return runCompanion(app, false, advertise);
}
