#include "companion/control/control_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>

#include "companion/control/control_socket.h"
#include "companion/control/data_folder_lock.h"
#include "companion/core/companion_store.h"

namespace velmora {

namespace {

constexpr int kConnectMs = 2000;
// A device list of a thousand devices is far below this.
constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;

// "Velmora is not running.", or why the one that runs cannot be reached.
QString notReached() {
    const auto note = runningWithoutControlSocket();
    if (!note)
        return QStringLiteral("Velmora is not running.");
    const QString pid = note->section(QLatin1Char('\n'), 0, 0);
    QString why = note->section(QLatin1Char('\n'), 1).simplified();
    if (why.isEmpty())
        why = QStringLiteral("it runs without its control socket");
    return QStringLiteral("Velmora is running (process %1) but cannot be reached: %2.")
        .arg(pid, why);
}

}  // namespace

Result<ControlReply, QString> sendControlRequest(const ControlRequest& request,
                                                 std::chrono::milliseconds answerWithin) {
    // The companion of this user's data folder first, wherever its environment put its socket;
    // else the socket this environment would use.
    auto path = controlSocketPath(false);
    if (const auto running = companionUsing(CompanionStore::defaultDataDirectory());
        running && !running->controlSocket.isEmpty())
        path = running->controlSocket;
    if (!path)
        return unexpected(notReached());
    QLocalSocket socket;
    socket.connectToServer(*path);
    if (!socket.waitForConnected(kConnectMs))
        return unexpected(notReached());

    // Whoever answers must be this user's companion: nothing is told to anyone else.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                     &len) != 0 ||
        cred.uid != ::getuid())
        return unexpected(
            QStringLiteral("the control socket %1 belongs to another user; nothing was sent.")
                .arg(*path));

    socket.write(encodeControlRequest(request));
    socket.flush();
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (!answer.contains('\n') && answer.size() <= kMaxReplyBytes) {
        const qint64 left = answerWithin.count() - clock.elapsed();
        if (socket.bytesAvailable() == 0 &&
            (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left))))
            break;
        answer += socket.read(kMaxReplyBytes + 1 - answer.size());
    }
    auto reply = decodeControlReply(answer.left(answer.indexOf('\n') + 1));
    if (!answer.contains('\n') || !reply)
        return unexpected(QStringLiteral("no answer from the running companion."));
    return *reply;
}

}  // namespace velmora
