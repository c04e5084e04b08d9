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
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <optional>

#include "companion/core/companion.h"
#include "companion/core/control_server.h"
#include "companion/mcp/mcp_server.h"
#include "kit/model/json_support.h"

namespace {

using namespace velmora;

constexpr char kUsage[] =
    "Usage: velmora [--headless]\n"
    "       velmora devices\n"
    "       velmora allow|deny|disconnect|reconnect|forget ID\n"
    "\n"
    "Runs the Velmora companion: keeps the task list and display settings, serves the display\n"
    "devices on the local network and AI agents at http://127.0.0.1:7878/mcp.\n"
    "\n"
    "Options:\n"
    "  --headless   run without the tray icon and panel\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Commands (talk to the running companion):\n"
    "  status       show the MCP endpoint's state and the connected devices\n"
    "  devices      list known devices and waiting requests\n"
    "  allow ID     let a waiting device in          deny ID       refuse a waiting device\n"
    "  disconnect ID  refuse a known device and drop its connection\n"
    "  reconnect ID   allow a known device again     forget ID     remove a known device\n";

int signalPipe[2] = {-1, -1};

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
    QLocalSocket socket;
    socket.connectToServer(controlSocketPath());
    if (!socket.waitForConnected(2000)) {
        std::fprintf(stderr, "velmora: Velmora is not running.\n");
        return 1;
    }
    json::Json request = json::Json::object({{"command", command.toStdString()}});
    if (!id.isNull())
        request["id"] = id.toStdString();
    socket.write(QByteArray::fromStdString(request.dump() + "\n"));
    socket.flush();
    QByteArray answer;
    while (!answer.contains('\n') && (socket.waitForReadyRead(5000) || socket.bytesAvailable() > 0))
        answer += socket.readAll();
    auto doc = json::parse(answer.toStdString());
    if (!doc || !doc->is_object() || !(*doc)["ok"].is_boolean() || !(*doc)["text"].is_string()) {
        std::fprintf(stderr, "velmora: no answer from the running companion.\n");
        return 1;
    }
    const std::string text = (*doc)["text"].get<std::string>();
    const bool ok = (*doc)["ok"].get<bool>();
    std::fprintf(ok ? stdout : stderr, "%s%s", ok ? "" : "velmora: ", text.c_str());
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', ok ? stdout : stderr);
    return ok ? 0 : 1;
}

int runCompanion(QCoreApplication& app) {
    const auto peerPort = portFromEnvironment("VELMORA_PEER_PORT", 7879);
    const auto mcpPort = portFromEnvironment("VELMORA_MCP_PORT", 7878);
    if (!peerPort || !mcpPort) {
        std::fprintf(
            stderr,
            "velmora: VELMORA_PEER_PORT and VELMORA_MCP_PORT must be ports (1 to 65535).\n");
        return 2;
    }
    CompanionOptions options;
    options.link.port = *peerPort;
    if (qEnvironmentVariableIsSet("VELMORA_PEER_ADDRESS")) {
        const QHostAddress address(qEnvironmentVariable("VELMORA_PEER_ADDRESS"));
        if (address.isNull()) {
            std::fprintf(stderr, "velmora: VELMORA_PEER_ADDRESS is not an address.\n");
            return 2;
        }
        options.link.listenAddress = address;
    }

    Companion companion(options);
    ControlServer control(companion);

    // The MCP endpoint. Its handler and status callback hold the companion weakly: a call that
    // arrives once the companion is gone answers that Velmora is shutting down.
    QPointer<Companion> weak(&companion);
    auto created = MCPServer::create(
        *mcpPort,
        [weak](const std::string& name, const nlohmann::json& arguments) -> MCPToolResult {
            if (!weak)
                return MCPToolResult::error(std::string(kShuttingDownText));
            return weak->handleToolCall(name, arguments);
        });
    std::unique_ptr<MCPServer> server = std::move(created.server);
    if (!server) {
        companion.setMcpStatus(QStringLiteral("Port %1 unavailable").arg(*mcpPort));
        std::fprintf(stderr, "velmora: the MCP endpoint cannot listen on 127.0.0.1:%u: %s\n",
                     *mcpPort, created.error.toLocal8Bit().constData());
    } else {
        server->setOnStateChange([weak](const QString& text) {
            if (weak)
                weak->setMcpStatus(text);
        });
        server->start();
    }
    QString error;
    if (!control.listen(&error)) {
        std::fprintf(stderr, "velmora: %s\n", error.toLocal8Bit().constData());
        return 1;
    }

    // SIGINT and SIGTERM end the event loop; every change was saved when it happened.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app,
                         [] { QCoreApplication::quit(); });
    }
    std::fprintf(stderr, "velmora: running; devices connect on port %u\n", companion.link().port());
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    QStringList args = app.arguments().mid(1);
    bool headless = false;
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
        } else if (arg.startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "velmora: unknown option %s\n\n%s", arg.toLocal8Bit().constData(),
                         kUsage);
            return 2;
        } else {
            positional.append(arg);
        }
    }

    if (!positional.isEmpty()) {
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
    // The tray icon and panel are not built yet: both modes run the companion without them.
    return runCompanion(app);
}
