#include "companion/control/control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "companion/control/control_socket.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

constexpr qint64 kMaxRequestBytes = 32 * 1024;  // a question of 4000 characters fits
// A client that has sent nothing for this long is closed, and so is one whose request is not
// complete within kRequestTimeoutMs of being taken, or that has not taken its reply within
// kReplyTimeoutMs of it being written.
constexpr int kIdleMs = 2000;
constexpr int kRequestTimeoutMs = 5000;
constexpr int kReplyTimeoutMs = 5000;
// Served at once; clients beyond that wait in the listen backlog (as deep as the kernel allows,
// net.core.somaxconn) until one of these closes.
constexpr int kMaxOpenConnections = 16;
constexpr int kListenBacklog = 4096;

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
    if (!request.text.empty())
        doc["text"] = request.text;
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
    ControlRequest request{command->get<std::string>(), {}, {}};
    const auto id = doc->find("id");
    if (id != doc->end() && id->is_string())
        request.id = id->get<std::string>();
    const auto text = doc->find("text");
    if (text != doc->end() && text->is_string())
        request.text = text->get<std::string>();
    return request;
}

QByteArray encodeControlReply(const ControlReply& reply) {
    json::Json doc = json::Json::object({{"ok", reply.ok}, {"text", reply.text}});
    if (!reply.json.empty())
        doc["json"] = reply.json;
    if (reply.badArgument)
        doc["badArgument"] = true;
    return QByteArray::fromStdString(
               doc.dump(-1, ' ', false, json::Json::error_handler_t::replace)) +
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
    ControlReply reply{ok->get<bool>(), text->get<std::string>()};
    if (const auto data = doc->find("json"); data != doc->end() && data->is_string())
        reply.json = data->get<std::string>();
    if (const auto bad = doc->find("badArgument"); bad != doc->end() && bad->is_boolean())
        reply.badArgument = bad->get<bool>();
    return reply;
}

ControlServer::ControlServer(QObject* parent) : QObject(parent) {}

ControlServer::~ControlServer() {
    if (m_listener >= 0) {
        ::close(m_listener);
        QFile::remove(m_path);
    }
    if (m_spare >= 0)
        ::close(m_spare);
    if (m_note >= 0) {
        QFile::remove(controlUnavailableNotePath());
        ::close(m_note);
    }
}

Result<void, ControlClaimError> ControlServer::listen() {
    using Code = ControlClaimError::Code;
    // A companion running without its socket holds the note's lock.
    if (runningWithoutControlSocket())
        return unexpected(
            ControlClaimError{Code::AlreadyRunning, QStringLiteral("Velmora is already running.")});
    auto path = controlSocketPath(true);
    if (!path)
        return runWithoutSocket(path.error());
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
    if (fd < 0) {
        m_path.clear();
        return runWithoutSocket(QString::fromLocal8Bit(std::strerror(errno)));
    }
    const sockaddr_un address = socketAddress(m_path);
    // The folder keeps others out already; the socket itself is made 0600 before it listens.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(QFile::encodeName(m_path).constData(), 0600) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        const QString where = m_path;
        m_path.clear();
        return runWithoutSocket(QStringLiteral("cannot listen on %1: %2").arg(where, reason));
    }
    m_listener = fd;
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ControlServer::acceptPending);
    return {};
}

// The control interface is a convenience: without it the companion still runs. The note says
// why to the command line, and its lock keeps a second companion from starting.
Result<void, ControlClaimError> ControlServer::runWithoutSocket(const QString& reason) {
    m_unavailable = reason;
    std::fprintf(stderr,
                 "Velmora: running without the control interface (velmora devices, allow, ... "
                 "cannot reach this companion): %s\n",
                 qUtf8Printable(reason));
    const QString note = controlUnavailableNotePath();
    QDir().mkpath(QFileInfo(note).path());
    const int fd = ::open(QFile::encodeName(note).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Velmora: cannot write %s: %s\n", qUtf8Printable(note),
                     std::strerror(errno));
        return {};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        if (taken)
            return unexpected(ControlClaimError{ControlClaimError::Code::AlreadyRunning,
                                                QStringLiteral("Velmora is already running.")});
        return {};
    }
    const QByteArray text = QByteArray::number(::getpid()) + '\n' + reason.toUtf8() + '\n';
    if (::ftruncate(fd, 0) != 0 ||
        ::write(fd, text.constData(), size_t(text.size())) != text.size())
        std::fprintf(stderr, "Velmora: cannot write %s: %s\n", qUtf8Printable(note),
                     std::strerror(errno));
    m_note = fd;
    return {};
}

void ControlServer::acceptPending() {
    // A bounded number per wake-up; the notifier calls again while more wait.
    for (int round = 0; round < 64; ++round) {
        if (m_open >= kMaxOpenConnections) {
            // The rest wait in the backlog, connected but not yet taken, until one closes.
            m_notifier->setEnabled(false);
            return;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (!fromSameUser(fd)) {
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
    // What is read stays within the request's bound (and one byte more, to see it exceeded).
    socket->setReadBufferSize(kMaxRequestBytes + 1);
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] {
        --m_open;
        if (m_notifier && !m_notifier->isEnabled())
            m_notifier->setEnabled(true);
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // `limit` bounds the request, then the reply's delivery; `idle` the silence in between.
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, socket, [socket] { socket->abort(); });
    limit->start(kRequestTimeoutMs);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    idle->start(kIdleMs);
    auto reading = std::make_shared<bool>(true);

    // Written, the reply has kReplyTimeoutMs to leave; a client that does not read it is closed.
    const auto reply = [](QLocalSocket* to, QTimer* bound, const ControlReply& answer) {
        to->write(encodeControlReply(answer));
        bound->start(kReplyTimeoutMs);
        to->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, limit, idle, reading, reply] {
        if (socket->bytesAvailable() > kMaxRequestBytes) {
            socket->abort();
            return;
        }
        if (!*reading)
            return;  // answered already, or waiting for a deferred answer
        if (!socket->canReadLine()) {
            idle->start(kIdleMs);
            return;
        }
        *reading = false;
        limit->stop();
        idle->stop();
        const auto request = decodeControlRequest(socket->readLine());
        if (request && m_handler) {
            if (auto deferred = m_deferred.find(request->command); deferred != m_deferred.end()) {
                QPointer<QLocalSocket> asker(socket);
                QPointer<QTimer> bound(limit);
                auto answered = std::make_shared<bool>(false);
                Cancel cancel = deferred->second(
                    *request, [asker, bound, answered, reply](const ControlReply& answer) {
                        *answered = true;
                        if (!asker || !bound || asker->state() != QLocalSocket::ConnectedState)
                            return;
                        reply(asker, bound, answer);
                    });
                // The client gone before its answer: what it started is not wanted any more.
                if (cancel && !*answered) {
                    connect(socket, &QLocalSocket::disconnected, this,
                            [answered, cancel = std::move(cancel)] {
                                if (std::exchange(*answered, true))
                                    return;
                                cancel();
                            });
                }
                return;
            }
        }
        if (!request)
            reply(socket, limit, {false, "Bad request."});
        else if (!m_handler)
            reply(socket, limit, {false, "Velmora is starting."});
        else
            reply(socket, limit, m_handler(*request));
    });
}

}  // namespace velmora
