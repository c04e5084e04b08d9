#include "companion/control/control_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kit/link/program_folders.h"

namespace velmora {

namespace {

struct Stat {
    bool exists = false;
    bool usersFolder = false;  // a real folder (not a link) owned by this user
    bool private_ = false;     // and nobody else may enter it
};

Stat statFolder(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    const bool users = S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
    return {true, users, users && (info.st_mode & 077) == 0};
}

bool fitsSocketAddress(const QString& path) {
    return QFile::encodeName(path).size() < static_cast<qsizetype>(sizeof(sockaddr_un::sun_path));
}

// The folder that holds the socket's folder, and the name of the latter.
std::pair<QString, QString> runtimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return {runtime, QStringLiteral("velmora")};
    const QString session = QStringLiteral("/run/user/%1").arg(::getuid());
    if (statFolder(session).private_)
        return {session, QStringLiteral("velmora")};
    return {QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation),
            QStringLiteral("velmora-runtime")};
}

// The short place in the shared temporary directory, for when the usual path is too long.
// Others can write there, so nothing is narrowed or taken over: the folder is used only if it
// is already, or is made here as, a real folder of this user's with mode 0700.
Result<QString, QString> temporarySocketPath(bool create, const QString& longPath) {
    QStringList bases;
    const QString tmpdir = qEnvironmentVariable("TMPDIR");
    if (tmpdir.startsWith(QLatin1Char('/')))
        bases.append(tmpdir);
    bases.append(QStringLiteral("/tmp"));
    for (const QString& base : bases) {
        const QString folder =
            QDir::cleanPath(base) + QStringLiteral("/velmora-%1").arg(::getuid());
        const QString path = folder + QStringLiteral("/control");
        if (!fitsSocketAddress(path))
            continue;
        const QByteArray encoded = QFile::encodeName(folder);
        if (create && ::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
            return unexpected(QStringLiteral("the control socket's path is too long (%1) and %2 "
                                             "cannot be made: %3")
                                  .arg(longPath, folder, QString::fromLocal8Bit(strerror(errno))));
        }
        const Stat found = statFolder(folder);
        if (!found.exists && !create)
            return unexpected(QStringLiteral("%1 does not exist").arg(folder));
        if (!found.private_) {
            return unexpected(
                QStringLiteral("the control socket's path is too long (%1) and %2 is not a "
                               "folder of this user's alone (a real folder, mode 0700)")
                    .arg(longPath, folder));
        }
        return path;
    }
    return unexpected(
        QStringLiteral("the control socket's path is too long (%1) and so is the temporary "
                       "directory's")
            .arg(longPath));
}

}  // namespace

Result<QString, QString> controlSocketPath(bool create) {
    const auto [base, name] = runtimeFolder();
    const QString folder = base + QLatin1Char('/') + name;
    const QString path = folder + QStringLiteral("/control");
    if (!fitsSocketAddress(path))
        return temporarySocketPath(create, path);
    Stat found = statFolder(folder);
    if (create && !found.exists) {
        QDir().mkpath(base);
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
            return unexpected(QStringLiteral("cannot create %1").arg(folder));
        found = statFolder(folder);
    }
    // A folder of ours that others may enter (made by an older version) is narrowed.
    if (create && found.usersFolder && !found.private_ &&
        ::chmod(QFile::encodeName(folder).constData(), 0700) == 0)
        found = statFolder(folder);
    if (!found.private_) {
        return unexpected(
            QStringLiteral("%1 is not a folder of this user's alone (owner and mode 0700 needed)")
                .arg(folder));
    }
    return path;
}

QString controlUnavailableNotePath() {
    return programFolders(Program::Companion).config + QStringLiteral("/control-unavailable");
}

std::optional<QString> runningWithoutControlSocket() {
    const int fd = ::open(QFile::encodeName(controlUnavailableNotePath()).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<QString> note;
    // The companion holds an exclusive lock for as long as it runs; a note nobody holds is left
    // from one that ended without removing it.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        note = QString::fromUtf8(readHeldNote(fd, 4096)).trimmed();
    ::close(fd);
    return note;
}

QByteArray readHeldNote(int fd, qsizetype maxBytes) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    QByteArray text(maxBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::pread(fd, text.data(), static_cast<size_t>(maxBytes), 0);
        const qsizetype read = n > 0 ? static_cast<qsizetype>(n) : 0;
        if ((read > 0 && text.at(read - 1) == '\n') || read == maxBytes ||
            std::chrono::steady_clock::now() >= deadline) {
            text.truncate(read);
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace velmora
