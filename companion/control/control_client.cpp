#include "companion/control/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "companion/control/control_socket.h"
#include "companion/control/data_folder_lock.h"
#include "companion/core/companion_store.h"

namespace velmora {

namespace {

// A device list of a thousand devices is far below this.
constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;

QString notRunning() {
    return QStringLiteral(
        "Velmora is not running. Start it with `velmora` (or `systemctl --user start velmora`).");
}

// "Velmora is not running." with how to start it, or why the one that runs cannot be reached,
// or why none can run.
QString notReached() {
    const auto note = runningWithoutControlSocket();
    if (!note) {
        if (auto problem = dataFolderLockProblem(CompanionStore::defaultDataDirectory()))
            return *problem;
        return notRunning();
    }
    const QString pid = note->section(QLatin1Char('\n'), 0, 0);
    QString why = note->section(QLatin1Char('\n'), 1).simplified();
    if (why.isEmpty())
        why = QStringLiteral("it runs without its control socket");
    return QStringLiteral("Velmora is running (process %1) but cannot be reached: %2.")
        .arg(pid, why);
}

QString noAnswer() {
    return QStringLiteral("no answer from the running companion.");
}

// A descriptor that closes itself.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

Result<ControlReply, QString> sendControlRequest(const ControlRequest& request,
                                                 std::chrono::milliseconds answerWithin) {
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return std::max<qint64>(0, answerWithin.count() - clock.elapsed()); };

    // The companion of this user's data folder first, wherever its environment put its socket;
    // else the socket this environment would use.
    auto path = controlSocketPath(false);
    if (const auto running = companionUsing(CompanionStore::defaultDataDirectory());
        running && !running->controlSocket.isEmpty())
        path = running->controlSocket;
    if (!path)
        return unexpected(notReached());
    const QByteArray encoded = QFile::encodeName(*path);
    sockaddr_un address{};
    if (encoded.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return unexpected(notReached());
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));

    // A blocking connect: it returns at once when the companion's backlog has room (the request
    // then waits there for its turn), and otherwise waits in the kernel for room, at most until
    // the deadline. Nobody listening is told at once.
    const Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return unexpected(notReached());
    const qint64 connectMs = std::max<qint64>(1, left());  // 0 would mean no bound
    timeval bound{static_cast<time_t>(connectMs / 1000),
                  static_cast<suseconds_t>(connectMs % 1000 * 1000)};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int connected = 0;
    do {
        connected =
            ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR && left() > 0);
    if (connected != 0)
        return unexpected(errno == EAGAIN || errno == EINTR ? noAnswer() : notReached());

    // Whoever answers must be this user's companion: nothing is told to anyone else.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid())
        return unexpected(
            QStringLiteral("the control socket %1 belongs to another user; nothing was sent.")
                .arg(*path));

    // The request fits in the socket's buffer; the send time-out bounds it all the same.
    const QByteArray line = encodeControlRequest(request);
    for (qsizetype sent = 0; sent < line.size();) {
        const ssize_t n = ::send(socket.fd, line.constData() + sent,
                                 static_cast<std::size_t>(line.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return unexpected(noAnswer());
        sent += n;
    }

    // The reply, however long the request waits in the backlog first, until the deadline.
    QByteArray answer;
    char buffer[64 * 1024];
    while (!answer.contains('\n') && answer.size() <= kMaxReplyBytes) {
        pollfd ready{socket.fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    const qsizetype end = answer.indexOf('\n');
    auto reply = end < 0 ? std::nullopt : decodeControlReply(answer.left(end + 1));
    if (!reply)
        return unexpected(noAnswer());
    return *reply;
}

}  // namespace velmora
