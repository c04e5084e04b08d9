/*
 * Works out the configuration and data folders of each program and renames folders left under
 * older names. moveOldFolders() takes its targets from programFolders() and hands each old and new
 * pair to moveOldFolder(), which checks both names, takes the lock if one is named, and renames
 * through renameNoReplace(). Nothing is thrown or printed: each step returns an outcome and a
 * sentence, which moveOldFolders() gathers into notes and two flags. Order matters for the
 * companion, whose data folder, the one with the lock, goes first.
 */
#include "kit/link/program_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kit/link/tls_identity.h"

namespace velmora {
namespace {

QString dataHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// rename(2) that never replaces `to`. Where the file system cannot promise that, `to` is looked
// for first (the folders are the user's own, in the user's own folder).
int renameNoReplace(const QByteArray& from, const QByteArray& to) {
    // AT_FDCWD makes a relative path count from the working directory, as plain rename() does. The
    // result is 0 or an errno value, so callers need not read errno afterwards.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL comes from a file system without RENAME_NOREPLACE, ENOSYS from a kernel without the
    // call. Any other error is a real answer, EEXIST among them, and must not reach the plain
    // rename below.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat existing {};
    if (::lstat(to.constData(), &existing) == 0)
        return EEXIST;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

}  // namespace

ProgramFolders programFolders(Program program) {
    switch (program) {
        case Program::Companion:
            return {userConfigFolder(QStringLiteral("velmora")),
                    dataHome() + QStringLiteral("/velmora")};
        case Program::Display:
            return {userConfigFolder(QStringLiteral("velmora-display")), {}};
        case Program::Device:
            return {userConfigFolder(QStringLiteral("velmora-device")), {}};
    }
    // Reached only by a value outside the enum; both paths are then empty. The switch has no
    // default, so a compiler can warn when a new Program is not handled.
    return {};
}

QString companionSettingsFile() {
    return programFolders(Program::Companion).config + QStringLiteral("/velmora.conf");
}

FolderMove moveOldFolder(const QString& from, const QString& to, const QString& lockFile) {
    using Outcome = FolderMove::Outcome;
    const QByteArray fromPath = QFile::encodeName(from);
    const QByteArray toPath = QFile::encodeName(to);
    struct stat old {};
    // stat() follows links, so a link to a folder counts as a folder, while a plain file or a
    // dangling link ends here with nothing to move.
    if (::stat(fromPath.constData(), &old) != 0 || !S_ISDIR(old.st_mode))
        return {};
    struct stat present {};
    // lstat() sees the name itself, so even a dangling link at the new name counts as taken.
    if (::lstat(toPath.constData(), &present) == 0) {
        // The same folder under both names: a file system that ignores case, or a link.
        struct stat target {};
        // Device and inode together identify a folder. Where case is ignored, Velmora and velmora
        // give the same pair, and reporting NewExists would be wrong.
        if (::stat(toPath.constData(), &target) == 0 && target.st_dev == old.st_dev &&
            target.st_ino == old.st_ino)
            return {};
        return {Outcome::NewExists,
                QStringLiteral("%1 is an older version's folder; it stays as it is and nothing in "
                               "it is used, since %2 exists")
                    .arg(from, to)};
    }

    int lockFd = -1;
    if (!lockFile.isEmpty()) {
        const QString lockPath = from + QLatin1Char('/') + lockFile;
        // O_NOFOLLOW refuses a link in the lock file's place, and O_NONBLOCK keeps the open from
        // hanging on a FIFO. Without O_CREAT a missing lock file stays missing: ENOENT leaves
        // lockFd at -1 and the move goes on unlocked.
        lockFd = ::open(QFile::encodeName(lockPath).constData(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (lockFd < 0 && errno != ENOENT) {
            return {Outcome::Failed,
                    QStringLiteral("cannot move %1 to %2: cannot tell whether a program uses it "
                                   "(%3: %4); it stays where it is")
                        .arg(from, to, lockPath, errorText(errno))};
        }
        if (lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            // Kept at once, because close() may change errno.
            const int error = errno;
            ::close(lockFd);
            if (error == EWOULDBLOCK) {
                return {Outcome::InUse,
                        QStringLiteral("an older version runs on %1; its folders get their new "
                                       "names at the first start after it has ended")
                            .arg(from)};
            }
            return {Outcome::Failed, QStringLiteral("cannot move %1 to %2: cannot lock %3 (%4); "
                                                    "it stays where it is")
                                         .arg(from, to, lockPath, errorText(error))};
        }
    }
    // The lock is released only after the rename. It belongs to the open file, not to its path, so
    // it holds while the folder changes its name.
    const int error = renameNoReplace(fromPath, toPath);
    if (lockFd >= 0)
        ::close(lockFd);
    // The target appeared after the check above. ENOTEMPTY is what plain rename() reports for a
    // folder with something in it.
    if (error == EEXIST || error == ENOTEMPTY) {
        return {Outcome::NewExists,
                QStringLiteral("%1 is an older version's folder; it stays as it is and nothing in "
                               "it is used, since %2 exists")
                    .arg(from, to)};
    }
    if (error != 0) {
        return {Outcome::Failed,
                QStringLiteral("cannot move %1 to %2 (%3); it stays where it is: move it by hand")
                    .arg(from, to, errorText(error))};
    }
    return {Outcome::Moved, QStringLiteral("moved %1 to %2, the folder's new name").arg(from, to)};
}

FolderMoves moveOldFolders(Program program) {
    using Outcome = FolderMove::Outcome;
    const ProgramFolders folders = programFolders(program);
    FolderMoves moves;
    QStringList& notes = moves.notes;
    // Adds one move to the totals and passes its outcome on, so that the caller can decide on the
    // next step. The flags only ever go from false to true.
    auto note = [&](const FolderMove& move) {
        if (!move.note.isEmpty())
            notes.append(move.note);
        moves.inUse = moves.inUse || move.outcome == Outcome::InUse;
        moves.failed = moves.failed || move.outcome == Outcome::Failed;
        return move.outcome;
    };
    switch (program) {
        case Program::Companion: {
            // The data folder holds the lock an older companion keeps while it runs; it uses the
            // configuration folder as long, so neither moves then.
            const Outcome data =
                note(moveOldFolder(dataHome() + QStringLiteral("/Velmora"), folders.data,
                                   QStringLiteral("companion.lock")));
            if (data == Outcome::InUse)
                break;
            if (note(moveOldFolder(userConfigFolder(QStringLiteral("Velmora")), folders.config)) ==
                Outcome::Moved) {
                const QString settings = companionSettingsFile();
                const int error = renameNoReplace(
                    QFile::encodeName(folders.config + QStringLiteral("/Velmora.conf")),
                    QFile::encodeName(settings));
                // ENOENT means the moved folder had no settings file under the old name, which is
                // no error. Other errors add a note but leave failed unset, as the folder itself
                // has moved.
                if (error != 0 && error != ENOENT) {
                    notes.append(QStringLiteral("cannot rename %1/Velmora.conf to %2 (%3): the "
                                                "settings in it are not used")
                                     .arg(folders.config, settings, errorText(error)));
                }
            }
            break;
        }
        case Program::Display:
            note(
                moveOldFolder(userConfigFolder(QStringLiteral("Velmora Display")), folders.config));
            break;
        case Program::Device:
            break;
    }
    return moves;
}

}  // namespace velmora
