#include "companion/control/control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "companion/control/control_socket.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

constexpr qint64 kMaxRequestBytes = 4096;
constexpr int kRequestTimeoutMs = 5000;
constexpr int kMaxOpenConnections = 16;

bool fromSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid();
}

sockaddr_un socketAddress(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(),
                std::min<std::size_t>(static_cast<std::size_t>(encoded.size()),
                                      sizeof address.sun_path - 1));
    return address;
}

}  // namespace

QByteArray encodeControlRequest(const ControlRequest& request) {
    json::Json doc = json::Json::object({{"command", request.command}});
    if (!request.id.empty())
        doc["id"] = request.id;
    return QByteArray::fromStdString(
               doc.dump(-1, ' ', false, json::Json::error_handler_t::replace)) +
           '\n';
}

std::optional<ControlRequest> decodeControlRequest(const QByteArray& line) {
    auto doc =
        json::parse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto command = doc->find("command");
    if (command == doc->end() || !command->is_string())
        return std::nullopt;
    ControlRequest request{command->get<std::string>(), {}};
    const auto id = doc->find("id");
    if (id != doc->end() && id->is_string())
        request.id = id->get<std::string>();
    return request;
}

QByteArray encodeControlReply(const ControlReply& reply) {
    return QByteArray::fromStdString(
               json::Json::object({{"ok", reply.ok}, {"text", reply.text}})
                   .dump(-1, ' ', false, json::Json::error_handler_t::replace)) +
           '\n';
}

std::optional<ControlReply> decodeControlReply(const QByteArray& line) {
    auto doc =
        json::parse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto ok = doc->find("ok");
    const auto text = doc->find("text");
    if (ok == doc->end() || !ok->is_boolean() || text == doc->end() || !text->is_string())
        return std::nullopt;
    return ControlReply{ok->get<bool>(), text->get<std::string>()};
}

ControlServer::ControlServer(QObject* parent) : QObject(parent) {}

ControlServer::~ControlServer() {
    if (m_listener >= 0) {
        ::close(m_listener);
        QFile::remove(m_path);
    }
    if (m_spare >= 0)
        ::close(m_spare);
}

Result<void, ControlClaimError> ControlServer::listen() {
    using Code = ControlClaimError::Code;
    auto path = controlSocketPath(true);
    if (!path)
        return unexpected(ControlClaimError{Code::Unavailable, path.error()});
    m_path = *path;

    // Another companion that answers keeps its socket; one that was killed left a file that
    // nobody answers, which is replaced.
    QLocalSocket probe;
    probe.connectToServer(m_path);
    if (probe.waitForConnected(500))
        return unexpected(
            ControlClaimError{Code::AlreadyRunning, QStringLiteral("Velmora is already running.")});
    QFile::remove(m_path);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return unexpected(
            ControlClaimError{Code::Unavailable, QString::fromLocal8Bit(std::strerror(errno))});
    const sockaddr_un address = socketAddress(m_path);
    // The folder keeps others out already; the socket itself is made 0600 before it listens.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(QFile::encodeName(m_path).constData(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return unexpected(ControlClaimError{
            Code::Unavailable, QStringLiteral("cannot listen on %1: %2").arg(m_path, reason)});
    }
    m_listener = fd;
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ControlServer::acceptPending);
    return {};
}

void ControlServer::acceptPending() {
    // A bounded number per wake-up; the notifier calls again while more wait.
    for (int round = 0; round < 64; ++round) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (!fromSameUser(fd) || m_open >= kMaxOpenConnections) {
                ::close(fd);
                continue;
            }
            serve(fd);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EMFILE || errno == ENFILE) && m_spare >= 0) {
            // Out of descriptors: give the spare one up to take the waiting connection and
            // close it at once, so that the listener neither spins nor stops.
            ::close(m_spare);
            // (Linux reports EMFILE before it looks for a waiting connection, so there may be
            // none.)
            const int refused = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (refused >= 0)
                ::close(refused);
            m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (refused < 0)
                return;
            continue;
        }
        // EAGAIN: nothing more waits. Anything else passes with the connection it concerned.
        return;
    }
}

void ControlServer::serve(int fd) {
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        delete socket;
        return;
    }
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->bytesAvailable() > kMaxRequestBytes) {
            socket->abort();
            return;
        }
        if (!socket->canReadLine())
            return;
        const auto request = decodeControlRequest(socket->readLine());
        ControlReply reply;
        if (!request)
            reply = {false, "Bad request."};
        else if (!m_handler)
            reply = {false, "Velmora is starting."};
        else
            reply = m_handler(*request);
        socket->write(encodeControlReply(reply));
        socket->disconnectFromServer();
    });
}

}  // namespace velmora
