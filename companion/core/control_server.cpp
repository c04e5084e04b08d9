#include "companion/core/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <algorithm>

#include "companion/core/companion.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

constexpr qint64 kMaxRequestBytes = 4096;

bool fromSameUser(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                   &len) != 0)
        return false;
    return cred.uid == getuid();
}

QByteArray reply(bool ok, const std::string& text) {
    return QByteArray::fromStdString(
               json::Json::object({{"ok", ok}, {"text", text}})
                   .dump(-1, ' ', false, json::Json::error_handler_t::replace)) +
           '\n';
}

std::string dateText(const std::optional<Date>& d) {
    if (!d)
        return "never";
    return d->iso8601Seconds().value_or("never");
}

}  // namespace

QString controlSocketPath() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty())
        base = QDir::tempPath() + QStringLiteral("/velmora-%1").arg(getuid());
    return base + QStringLiteral("/velmora/control");
}

ControlServer::ControlServer(Companion& companion, QObject* parent)
    : QObject(parent), m_companion(companion) {
    connect(&m_server, &QLocalServer::newConnection, this, &ControlServer::onNewConnection);
}

bool ControlServer::listen(QString* error) {
    const QString path = controlSocketPath();
    const QString folder = QFileInfo(path).path();
    QDir().mkpath(folder);
    // Only the user may enter the folder, whatever the socket's own mode.
    if (::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
        *error = QStringLiteral("cannot protect %1").arg(folder);
        return false;
    }
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(500)) {
        *error = QStringLiteral("Velmora is already running.");
        return false;
    }
    QLocalServer::removeServer(path);  // a socket left by a companion that was killed
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(path)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

void ControlServer::onNewConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!fromSameUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > kMaxRequestBytes) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            socket->write(answer(socket->readLine()));
            socket->disconnectFromServer();
        });
    }
}

QByteArray ControlServer::answer(const QByteArray& request) {
    auto doc = json::parse(
        std::string_view(request.constData(), static_cast<std::size_t>(request.size())));
    if (!doc || !doc->is_object() || !doc->contains("command") || !(*doc)["command"].is_string())
        return reply(false, "Bad request.");
    const std::string command = (*doc)["command"].get<std::string>();
    const std::string id =
        doc->contains("id") && (*doc)["id"].is_string() ? (*doc)["id"].get<std::string>() : "";

    if (command == "devices") {
        std::string text = "Known devices:\n";
        if (m_companion.knownDevices().empty())
            text += "  (none)\n";
        for (const auto& d : m_companion.knownDevices()) {
            const bool connected =
                m_companion.connectedIDs().contains(QString::fromStdString(d.id));
            text += "  " + d.id + "\t" + d.name + "\t" + (d.allowed ? "allowed" : "refused") +
                    "\t" + (connected ? "connected" : "not connected") + "\tlast seen " +
                    dateText(d.lastSeen) + "\n";
        }
        text += "Waiting requests:\n";
        if (m_companion.requests().empty())
            text += "  (none)\n";
        for (const auto& r : m_companion.requests())
            text += "  " + r.id + "\t" + r.name + "\tasked " + dateText(r.lastSeen) + "\n";
        return reply(true, text);
    }

    if (command == "status") {
        const QStringList names = m_companion.connectedDeviceNames();
        std::string text = "MCP endpoint: " + m_companion.mcpStatus().toStdString() + "\n";
        text += "Connected devices: " +
                (names.isEmpty() ? std::string("none")
                                 : names.join(QStringLiteral(", ")).toStdString()) +
                "\n";
        text += "Waiting requests: " + std::to_string(m_companion.requests().size()) + "\n";
        return reply(true, text);
    }

    const QString qid = QString::fromStdString(id);
    auto isRequest = [&] {
        const auto& list = m_companion.requests();
        return std::any_of(list.begin(), list.end(),
                           [&](const KnownDevice& d) { return d.id == id; });
    };
    auto isKnown = [&] {
        const auto& list = m_companion.knownDevices();
        return std::any_of(list.begin(), list.end(),
                           [&](const KnownDevice& d) { return d.id == id; });
    };
    if (command == "allow" || command == "deny") {
        if (!isRequest())
            return reply(false, "No device with id \"" + id + "\" is waiting for approval.");
        if (command == "allow") {
            m_companion.allowRequest(qid);
            return reply(true, "Allowed " + id + ".");
        }
        m_companion.denyRequest(qid);
        return reply(true, "Denied " + id + ".");
    }
    if (command == "disconnect" || command == "reconnect" || command == "forget") {
        if (!isKnown())
            return reply(false, "No known device has id \"" + id + "\".");
        if (command == "disconnect") {
            m_companion.disconnectDevice(qid);
            return reply(true, "Disconnected " + id + ".");
        }
        if (command == "reconnect") {
            m_companion.reconnectDevice(qid);
            return reply(true, "Reconnected " + id + ".");
        }
        m_companion.forgetDevice(qid);
        return reply(true, "Forgot " + id + ".");
    }
    return reply(false, "Unknown command \"" + command + "\".");
}

}  // namespace velmora
