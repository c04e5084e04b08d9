#include "companion/control/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "companion/control/control_socket.h"

namespace velmora {
namespace {

constexpr qint64 kMaxNoteBytes = 4096;
// The command line probes the lock for an instant (companionUsing); a companion starting in
// that instant tries again for this long before it takes the lock for another companion's.
constexpr int kLockTries = 20;
constexpr auto kLockPause = std::chrono::milliseconds(5);

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString cannotRun(const QString& why) {
    return QStringLiteral("Velmora cannot lock its data folder, so it does not run: %1.").arg(why);
}

ControlClaimError unavailable(const QString& why) {
    return {ControlClaimError::Code::Unavailable, cannotRun(why)};
}

// What stands in the lock file's place when it is not a regular file (from lstat).
std::optional<QString> notALockFile(const QString& path, const struct stat& info) {
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("%1 is not a regular file").arg(path);
    return std::nullopt;
}

// Whether mkpath could make `folder`: its nearest existing ancestor is a folder this process may
// write in.
bool canMake(const QString& folder) {
    QString above = QFileInfo(folder).absolutePath();
    for (int depth = 0; depth < 256; ++depth) {
        struct stat info {};
        const QByteArray name = QFile::encodeName(above);
        if (::stat(name.constData(), &info) == 0)
            return S_ISDIR(info.st_mode) && ::access(name.constData(), W_OK | X_OK) == 0;
        if (errno != ENOENT || above == QStringLiteral("/"))
            return false;
        above = QFileInfo(above).absolutePath();
    }
    return false;
}

}  // namespace

QString dataFolderLockPath(const QString& folder) {
    return folder + QStringLiteral("/companion.lock");
}

Result<std::unique_ptr<DataFolderLock>, ControlClaimError> DataFolderLock::take(
    const QString& folder) {
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(folderName.constData(), &info) != 0) {
        if (!QDir().mkpath(folder))
            return unexpected(
                unavailable(QStringLiteral("the folder %1 cannot be made").arg(folder)));
        ::chmod(folderName.constData(), 0700);
    } else if (!S_ISDIR(info.st_mode)) {
        return unexpected(unavailable(QStringLiteral("%1 is not a folder").arg(folder)));
    }

    // Nothing but a regular file is opened: not a link (whose target would be written), not a
    // fifo or a device. The check after opening closes the gap between the two.
    const QString path = dataFolderLockPath(folder);
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &info) == 0) {
        if (auto why = notALockFile(path, info))
            return unexpected(unavailable(*why));
    }
    const int fd =
        ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int error = errno;
        if (::lstat(name.constData(), &info) == 0) {
            if (auto why = notALockFile(path, info))
                return unexpected(unavailable(*why));
        }
        return unexpected(
            unavailable(QStringLiteral("cannot open %1: %2").arg(path, systemError(error))));
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return unexpected(unavailable(QStringLiteral("%1 is not a regular file").arg(path)));
    }
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EWOULDBLOCK && attempt < kLockTries) {
            std::this_thread::sleep_for(kLockPause);
            continue;
        }
        ::close(fd);
        if (error == EWOULDBLOCK)
            return unexpected(ControlClaimError{ControlClaimError::Code::AlreadyRunning,
                                                QStringLiteral("Velmora is already running.")});
        return unexpected(
            unavailable(QStringLiteral("cannot lock %1: %2").arg(path, systemError(error))));
    }
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

std::optional<QString> dataFolderLockProblem(const QString& folder) {
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(folderName.constData(), &info) != 0) {
        if (!canMake(folder))
            return cannotRun(QStringLiteral("the folder %1 cannot be made").arg(folder));
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode))
        return cannotRun(QStringLiteral("%1 is not a folder").arg(folder));
    const QString path = dataFolderLockPath(folder);
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &info) != 0) {
        // Missing, it would be made in the folder.
        int error = errno;
        if (error == ENOENT) {
            if (::access(folderName.constData(), W_OK | X_OK) == 0)
                return std::nullopt;
            error = errno;
        }
        return cannotRun(QStringLiteral("cannot open %1: %2").arg(path, systemError(error)));
    }
    if (auto why = notALockFile(path, info))
        return cannotRun(*why);
    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        return cannotRun(QStringLiteral("cannot open %1: %2").arg(path, systemError(error)));
    }
    ::close(fd);
    return std::nullopt;
}

DataFolderLock::~DataFolderLock() {
    // Closing releases the lock; the file stays, so that no one can slip in between a removal
    // and the next companion's lock on a new file of the same name.
    ::close(m_fd);
}

bool DataFolderLock::recordControlSocket(const QString& path) {
    const QByteArray text = QByteArray::number(::getpid()) + '\n' + QFile::encodeName(path) + '\n';
    return ::ftruncate(m_fd, 0) == 0 &&
           ::pwrite(m_fd, text.constData(), static_cast<size_t>(text.size()), 0) == text.size();
}

std::optional<RunningCompanion> companionUsing(const QString& folder) {
    const int fd = ::open(QFile::encodeName(dataFolderLockPath(folder)).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<RunningCompanion> running;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        const QList<QByteArray> lines = readHeldNote(fd, kMaxNoteBytes).split('\n');
        running = RunningCompanion{};
        running->pid = lines.value(0).toLongLong();
        running->controlSocket = QFile::decodeName(lines.value(1));
    }
    ::close(fd);
    return running;
}

}  // namespace velmora
