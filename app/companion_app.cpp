#include "app/companion_app.h"

#include <sys/resource.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QSysInfo>
#include <algorithm>
#include <cstdio>

#include "companion/control/control_commands.h"
#include "companion/control/control_server.h"
#include "companion/control/data_folder_lock.h"
#include "companion/core/board_keeper.h"
#include "companion/core/companion.h"
#include "companion/core/companion_store.h"
#include "companion/core/device_admission.h"
#include "companion/core/device_link.h"
#include "companion/core/icon_delivery.h"
#include "companion/core/icon_store.h"
#include "companion/desktop/media_watches.h"
#include "companion/desktop/notification_watch.h"
#include "companion/desktop/request_notifier.h"
#include "companion/mcp/agent_tools.h"
#include "companion/mcp/board_api.h"
#include "companion/mcp/mcp_server.h"
#include "companion/mqtt/mqtt_bridge.h"
#include "companion/voice/voice_requests.h"
#include "kit/compositor/compositor.h"
#include "kit/link/host_names.h"
#include "kit/link/peer_link.h"
#include "kit/link/program_folders.h"

namespace velmora {

namespace {

// The pretty host name from /etc/machine-info, else the kernel's host name, else "Linux".
QString localHostName() {
    return prettyHostName(QStringLiteral("Linux"));
}

// Why a typed question from the command line is not asked, if it is not.
std::optional<std::string> refuseQuestion(const QString& trimmed) {
    if (trimmed.isEmpty())
        return std::string("The question is empty.");
    if (trimmed.size() > VoiceRequests::kMaxTypedQuestion)
        return "The question is longer than " + std::to_string(VoiceRequests::kMaxTypedQuestion) +
               " characters.";
    return std::nullopt;
}

// ---- watching the desktop: the control interface's "watch…" and "quiet" commands.

ControlReply fromChange(const Result<std::string, std::string>& change) {
    if (change)
        return {true, *change};
    return {false, change.error()};
}

ControlReply onOffRefused(const std::string& command) {
    ControlReply refused{false, command + " wants on or off."};
    refused.badArgument = true;
    return refused;
}

ControlReply answerWatch(const ControlRequest& request, NotificationWatch& watch) {
    const std::string& command = request.command;
    if (command == "watch")
        return {true, watch.describe()};
    if (command == "watch-notifications" || command == "quiet") {
        if (request.id != "on" && request.id != "off")
            return onOffRefused(command == "quiet" ? "quiet" : "watch notifications");
        const bool on = request.id == "on";
        return fromChange(command == "quiet" ? watch.setQuiet(on) : watch.setWatching(on));
    }
    if (command == "watch-allow" || command == "watch-deny") {
        auto change = command == "watch-allow" ? watch.allow(request.id, request.text == "body")
                                               : watch.deny(request.id);
        ControlReply reply = fromChange(change);
        reply.badArgument = !change && command == "watch-allow";
        return reply;
    }
    return {false, "Unknown command \"" + command + "\"."};
}

}  // namespace

CompanionApp::CompanionApp(CompanionAppOptions options) : m_options(std::move(options)) {}

CompanionApp::~CompanionApp() = default;

namespace {

std::optional<quint16> portFromEnvironment(const char* name, quint16 fallback) {
    if (!qEnvironmentVariableIsSet(name))
        return fallback;
    bool ok = false;
    const int port = qEnvironmentVariable(name).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

}  // namespace

Result<CompanionAppOptions, QString> CompanionAppOptions::fromEnvironment(bool advertise) {
    const auto peerPort = portFromEnvironment("VELMORA_PEER_PORT", 7879);
    const auto mcpPort = portFromEnvironment("VELMORA_MCP_PORT", 7878);
    if (!peerPort || !mcpPort)
        return unexpected(
            QStringLiteral("VELMORA_PEER_PORT and VELMORA_MCP_PORT must be ports (1 to 65535)."));
    CompanionAppOptions options;
    options.peerPort = *peerPort;
    options.mcpPort = *mcpPort;
    options.advertise = advertise;
    if (qEnvironmentVariableIsSet("VELMORA_PEER_ADDRESS")) {
        const QHostAddress address(qEnvironmentVariable("VELMORA_PEER_ADDRESS"));
        if (address.isNull())
            return unexpected(QStringLiteral("VELMORA_PEER_ADDRESS is not an address."));
        options.peerAddress = address;
    }
    return options;
}

Result<void, ControlClaimError> CompanionApp::claim() {
    m_control = std::make_unique<ControlServer>();
    if (auto listening = m_control->listen(); !listening)
        return listening;
    // Without the lock nothing keeps a second companion off the folder, and the two would
    // overwrite each other's saves: the companion does not run (and the socket goes again).
    auto lock = DataFolderLock::take(CompanionStore::defaultDataDirectory());
    if (!lock) {
        m_control.reset();
        return unexpected(lock.error());
    }
    m_folderLock = std::move(*lock);
    m_folderLock->recordControlSocket(m_control->path());
    return {};
}

void CompanionApp::start() {
    m_store = std::make_unique<CompanionStore>();

    // Descriptors: the peer link and the endpoint share what the process may open, less a
    // reserve for files, the control socket and agent runs. Displays are few; agents' requests
    // are short-lived but may come in bursts.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const auto budget = static_cast<std::size_t>(
        std::max<rlim_t>(files.rlim_cur > 128 ? files.rlim_cur - 128 : 0, 64));
    const std::size_t peerShare = std::min<std::size_t>(256, budget / 4);

    PeerLinkOptions link;
    link.maxConnections = static_cast<int>(peerShare);
    link.port = m_options.peerPort;
    link.listenAddress = m_options.peerAddress;
    link.advertise = m_options.advertise;
    m_link = std::make_unique<PeerLink>(PeerLink::Role::Host, localHostName(), link);
    m_admission = std::make_unique<DeviceAdmission>(*m_store);
    m_companion = std::make_unique<Companion>(*m_store, *m_admission, *m_link);
    m_wiring = std::make_unique<DeviceLinkWiring>(*m_link, *m_admission, *m_companion);
    startBoard();
    startWatches();

    VoiceRelayConfig relay;
    relay.dataDirectory = m_store->dataDirectory();
    relay.endpointURL = endpointURL(m_options.mcpPort);
    relay.homeDirectory = QDir::homePath();
    m_voice = std::make_unique<VoiceRequests>(*m_companion, relay);

    m_control->setHandler([this](const ControlRequest& request) {
        ControlTargets targets = controlTargets();
        return answerControlRequest(request, targets);
    });
    // `velmora ask`: a typed request as the panel makes it, answered with its outcome.
    m_control->setDeferredHandler("ask",
                                  [this](const ControlRequest& request,
                                         ControlServer::Answer answer) -> ControlServer::Cancel {
                                      return askFromCommandLine(request, std::move(answer));
                                  });
    startNotifier();

    m_companion->start();
    if (m_mqtt)
        m_mqtt->start();

    // The endpoint, after the link as the companion's start-up order has it.
    m_tools = std::make_shared<const ToolTable>(agentTools(*m_companion, *m_admission, *m_board));
    MCPServerLimits limits;
    limits.maxConnections = budget - peerShare;
    auto created =
        MCPServer::create(m_options.mcpPort, mcpTools(m_tools), limits, boardAPI(*m_board));
    if (!created) {
        m_companion->setMcpStatus(QStringLiteral("Port %1 unavailable").arg(m_options.mcpPort));
        std::fprintf(stderr, "velmora: the MCP endpoint cannot listen on 127.0.0.1:%u: %s\n",
                     m_options.mcpPort, qUtf8Printable(created.error()));
        return;
    }
    m_server = std::move(*created);
    m_server->setOnStateChange(
        [companion = m_companion.get()](const QString& text) { companion->setMcpStatus(text); });
    m_server->start();
}

// The person's icons, their delivery to the displays, and the board's keeper.
void CompanionApp::startBoard() {
    // Broken icon files are skipped and named on standard error (and by `velmora icon list`).
    m_icons = std::make_unique<IconStore>(m_store->dataDirectory());
    m_icons->load();
    m_iconDelivery = std::make_unique<IconDelivery>(*m_icons, *m_link, *m_admission);
    // Connected before the board's keeper, so that a display has the icons before the board.
    QObject::connect(m_companion.get(), &Companion::deviceGreeted, m_iconDelivery.get(),
                     &IconDelivery::sendTo);
    // How long a notice stays up: as long as the displays show it (its `seconds`, and whole
    // turns of a text too wide for the panel). Which icons are known: the person's and the
    // built-in ones.
    BoardKeeperOptions board;
    board.showSeconds = compositor::noticeShowSeconds;
    board.iconKnown = iconKnownBy(*m_icons);
    m_board = std::make_unique<BoardKeeper>(*m_store, *m_link, *m_companion, std::move(board));
}

// What the desktop, the house and the person's programs say, each off until switched on.
void CompanionApp::startWatches() {
    // The desktop's notifications of the programs the person allowed (off until switched on).
    NotificationWatchOptions watch;
    watch.post = [this](NoticeRequest request, const std::string& source) {
        (void)m_board->notify(std::move(request), source);
    };
    watch.dismiss = [this](const std::string& name) { (void)m_board->dismiss(name); };
    m_notificationWatch = std::make_unique<NotificationWatch>(std::move(watch));

    // MQTT only with a broker in the settings; a setting that cannot be used is said and MQTT
    // stays off.
    {
        QSettings settings(companionSettingsFile(), QSettings::IniFormat);
        auto mqtt = readMqttSettings(settings);
        if (!mqtt)
            std::fprintf(stderr, "velmora: MQTT is off: %s\n", mqtt.error().c_str());
        else if (*mqtt)
            m_mqtt = std::make_unique<MqttBridge>(std::move(**mqtt), *m_board, *m_companion,
                                                  *m_admission);
    }

    // What plays and whether the microphone is live, as the person switched them (off on a new
    // installation).
    m_media = std::make_unique<MediaWatches>(*m_board, QDBusConnection::sessionBus(),
                                             companionSettingsFile());
}

// What the control interface's commands reach.
ControlTargets CompanionApp::controlTargets() {
    ControlTargets targets{*m_admission, *m_companion, *m_store, m_showPanel};
    targets.endpointURL = endpointURL(m_options.mcpPort).toStdString();
    targets.board = m_board.get();
    targets.icons = m_icons.get();
    targets.watchMedia = [this](const std::string& what, bool on) -> ControlReply {
        if (!m_media)
            return {false, "This Velmora does not watch the " + what + "."};
        const auto done = what == "player" ? m_media->setPlayer(on) : m_media->setMicrophone(on);
        return {done.ok, done.sentence};
    };
    if (m_mqtt)
        targets.mqttStatus = [this] { return m_mqtt->statusText(); };
    targets.desktopWatch = [this](const ControlRequest& watch) {
        ControlReply reply = answerWatch(watch, *m_notificationWatch);
        if (watch.command == "watch" && reply.ok && m_media)
            reply.text += std::string("Now playing: ") + (m_media->player() ? "on" : "off") +
                          "\nON AIR: " + (m_media->microphone() ? "on" : "off") + "\n";
        return reply;
    };
    targets.ask = [this](const std::string& text) -> ControlReply {
        const QString question = QString::fromStdString(text).trimmed();
        if (auto refused = refuseQuestion(question))
            return {false, *refused};
        // Said now rather than scrolled later: this request would be answered BUSY.
        if (m_voice->agentRunning())
            return {false, "BUSY"};
        m_voice->askFromPanel(question);
        return {true, "Asked the agent; its answer will scroll on the displays."};
    };
    return targets;
}

// The reply, or the failure as the panel words it. The reply as the agent wrote it; the
// displays and the panel get it cleaned.
ControlServer::Cancel CompanionApp::askFromCommandLine(const ControlRequest& request,
                                                       ControlServer::Answer answer) {
    const QString question = QString::fromStdString(request.text).trimmed();
    if (auto refused = refuseQuestion(question)) {
        answer({false, *refused});
        return {};
    }
    const auto run = m_voice->askFromPanel(question, [this, answer](const VoiceStatus& status) {
        // The reply as the agent wrote it; the displays and the panel get it cleaned.
        if (status.kind == VoiceStatus::Kind::Reply) {
            const QString& full = m_voice->lastAgentReply();
            answer({true, full.isEmpty() ? status.text : full.toStdString()});
        } else if (status.kind == VoiceStatus::Kind::Error) {
            QString failure = m_voice->lastReply().value_or(QString());
            if (failure.startsWith(QStringLiteral("Error: ")))
                failure = failure.mid(7);
            if (failure.isEmpty())
                failure = QString::fromStdString(status.text);
            answer({false, failure.toStdString()});
        }
    });
    // `velmora ask` interrupted (Ctrl-C) or killed: its agent run ends as at a time-out.
    return [voice = QPointer<VoiceRequests>(m_voice.get()), run] {
        if (voice && run != 0)
            voice->cancel(run);
    };
}

// The desktop's notifications of devices' requests, with their Allow and Deny.
void CompanionApp::startNotifier() {
    m_notifier = std::make_unique<RequestNotifier>();
    // A decision that cannot be saved changes nothing; the store logs why and the panel shows it.
    QObject::connect(m_notifier.get(), &RequestNotifier::allowRequested, m_admission.get(),
                     [this](const QString& id, const QString& code) {
                         (void)m_admission->allowRequest(id, code);
                     });
    QObject::connect(m_notifier.get(), &RequestNotifier::denyRequested, m_admission.get(),
                     [this](const QString& id, const QString& code) {
                         (void)m_admission->denyRequest(id, code);
                     });
    QObject::connect(m_admission.get(), &DeviceAdmission::requestsChanged, m_notifier.get(),
                     [this] { notifyRequests(); });
}

void CompanionApp::stop() {
    if (m_notifier)
        m_notifier->withdrawAll();
}

void CompanionApp::notifyRequests() {
    QList<RequestNotice> notices;
    // A request is worth a notification once it has a code to compare, which is what its Allow
    // needs; until then (the display's next invitation) and for a display that must be updated,
    // the panel shows it.
    for (const auto& request : m_admission->requests()) {
        if (request.verificationCode.empty())
            continue;
        notices.append({QString::fromStdString(request.id), QString::fromStdString(request.name),
                        QString::fromStdString(request.verificationCode), request.secondClaim});
    }
    m_notifier->setRequests(notices);
}

quint16 CompanionApp::peerPort() const {
    return m_link ? m_link->port() : 0;
}

}  // namespace velmora
