#include "companion/control/control_socket.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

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

}  // namespace

Result<QString, QString> controlSocketPath(bool create) {
    const auto [base, name] = runtimeFolder();
    const QString folder = base + QLatin1Char('/') + name;
    const QString path = folder + QStringLiteral("/control");
    if (QFile::encodeName(path).size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path)))
        return unexpected(QStringLiteral("the control socket's path is too long: %1").arg(path));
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

}  // namespace velmora
