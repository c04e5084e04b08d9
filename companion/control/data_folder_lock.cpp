#include "companion/control/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

constexpr qint64 kMaxNoteBytes = 4096;

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

QString dataFolderLockPath(const QString& folder) {
    return folder + QStringLiteral("/companion.lock");
}

Result<std::unique_ptr<DataFolderLock>, ControlClaimError> DataFolderLock::take(
    const QString& folder) {
    using Code = ControlClaimError::Code;
    if (!QFileInfo(folder).isDir()) {
        if (!QDir().mkpath(folder))
            return unexpected(ControlClaimError{
                Code::Unavailable, QStringLiteral("the folder %1 cannot be made").arg(folder)});
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    const QString path = dataFolderLockPath(folder);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return unexpected(ControlClaimError{
            Code::Unavailable, QStringLiteral("cannot open %1: %2").arg(path, systemError(errno))});
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return unexpected(ControlClaimError{Code::AlreadyRunning,
                                                QStringLiteral("Velmora is already running.")});
        return unexpected(ControlClaimError{
            Code::Unavailable, QStringLiteral("cannot lock %1: %2").arg(path, systemError(error))});
    }
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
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
        char buffer[kMaxNoteBytes];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        const QByteArray text(buffer, n > 0 ? static_cast<qsizetype>(n) : 0);
        const QList<QByteArray> lines = text.split('\n');
        running = RunningCompanion{};
        running->pid = lines.value(0).toLongLong();
        running->controlSocket = QFile::decodeName(lines.value(1));
    }
    ::close(fd);
    return running;
}

}  // namespace velmora
