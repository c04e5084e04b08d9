/*
 * Inspects a settings file and its backup through POSIX calls, and swaps in new contents by way of
 * a temporary file. read() returns the bytes together with the permission bits, which can be
 * handed back to replace() as `mode`. replace() runs none of the checks itself, so a caller has to
 * ask read(), writeRefusal() and backupRefusal() first and stop at a refusal. The checks report
 * through Refusal values that refusalText() words from one table, while replace() returns false
 * and a system message.
 */
#include "companion/agents/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace velmora::settings_file {
namespace {

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Refusal refusal(Refusal::Code code, const QString& path, QString detail = {}) {
    return {code, path, std::move(detail), 0};
}

// Why the file `st` describes may not be changed, or none.
Refusal statRefusal(const QString& path, const struct stat& st, qint64 maxBytes) {
    // Tested before S_ISREG, since a link is not a regular file either and would get the less
    // helpful NotRegular. Only a status from lstat() can show a link.
    if (S_ISLNK(st.st_mode))
        return refusal(Refusal::Code::Link, path);
    if (!S_ISREG(st.st_mode))
        return refusal(Refusal::Code::NotRegular, path);
    // The effective user counts, so even root is refused a file that belongs to someone else.
    if (st.st_uid != ::geteuid())
        return refusal(Refusal::Code::OtherOwner, path);
    // A file of exactly `maxBytes` passes. The limit is reported in KiB: 1048576 bytes gives 1024.
    if (st.st_size > maxBytes)
        return {Refusal::Code::TooLarge, path, {}, maxBytes / 1024};
    return {};
}

// Up to `maxBytes` + 1 bytes of an open file.
std::optional<QByteArray> readAllOf(int fd, qint64 maxBytes) {
    QByteArray bytes;
    char buffer[65536];
    // Bounds memory if the file grows while being read: the loop ends once the total passes
    // `maxBytes`, and that excess is how read() notices. With a limit of 100000, two full reads
    // give 131072 bytes and stop it.
    while (bytes.size() <= maxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        bytes.append(buffer, qsizetype(n));
    }
    return bytes;
}

bool writeAll(int fd, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or the loop could spin without progress.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The tails start with a space because refusalText() appends them straight after the sentence.
const QString kByHand = QStringLiteral(" Add the velmora entry by hand (docs/mcp.md shows it).");
const QString kRemoveIt =
    QStringLiteral(" Remove it (or move it elsewhere) and run the set-up again.");

// One row per code: the sentence after "<label>: ", with %1 the path, %2 the detail or the limit.
struct Wording {
    Refusal::Code code;
    const char* text;
    const QString* tail;
};

// A code without a row, such as None, makes refusalText() return an empty string, so a new code
// needs a row here.
const Wording kWordings[] = {
    {Refusal::Code::Unreadable, "%1 cannot be read (%2); nothing was changed.", nullptr},
    {Refusal::Code::Link,
     "%1 is a symbolic link; Velmora changes only a regular file, so it left it alone.", &kByHand},
    {Refusal::Code::NotRegular, "%1 is not a regular file; nothing was changed.", nullptr},
    {Refusal::Code::OtherOwner, "%1 belongs to another user; Velmora left it alone.", &kByHand},
    {Refusal::Code::TooLarge, "%1 is larger than %2 KiB; Velmora left it alone.", &kByHand},
    {Refusal::Code::ReadOnly,
     "%1 is read-only; Velmora left it alone. Make it writable (chmod u+w), or add the velmora "
     "entry by hand.",
     nullptr},
    {Refusal::Code::BackupUnchecked, "the backup %1 cannot be checked (%2); nothing was changed.",
     nullptr},
    {Refusal::Code::BackupLink,
     "the backup %1 is a symbolic link; Velmora writes only a regular file it owns, so it "
     "changed nothing.",
     &kRemoveIt},
    {Refusal::Code::BackupNotRegular, "the backup %1 is not a regular file; nothing was changed.",
     &kRemoveIt},
    {Refusal::Code::BackupOtherOwner, "the backup %1 belongs to another user; nothing was changed.",
     &kRemoveIt},
    {Refusal::Code::BackupUnwritable,
     "the backup %1 could not be written (%2); nothing was changed.", nullptr},
    {Refusal::Code::FolderUncreatable, "the folder %1 could not be created; nothing was changed.",
     nullptr},
    {Refusal::Code::Unsaved, "%1 could not be saved (%2); nothing was changed.", nullptr},
    {Refusal::Code::Changed,
     "%1 changed since the plan was shown; nothing was changed. Run the set-up again.", nullptr},
};

}  // namespace

QString refusalText(const QString& clientLabel, const Refusal& r) {
    for (const Wording& w : kWordings) {
        if (w.code != r.code)
            continue;
        // Both values go in with one arg() call, so a path that itself contains "%2" is not
        // substituted again.
        QString text = QString::fromUtf8(w.text).arg(
            r.path, r.code == Refusal::Code::TooLarge ? QString::number(r.limitKiB) : r.detail);
        return clientLabel + QStringLiteral(": ") + text + (w.tail ? *w.tail : QString());
    }
    return {};
}

Contents read(const QString& path, qint64 maxBytes) {
    Contents read;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        // A missing file is no refusal: the caller gets `exists` false and empty bytes.
        if (errno != ENOENT)
            read.refusal = refusal(Refusal::Code::Unreadable, path, errnoText(errno));
        return read;
    }
    read.exists = true;
    if ((read.refusal = statRefusal(path, st, maxBytes)))
        return read;
    // The path may have changed since lstat(): O_NOFOLLOW makes the open fail on a link put there
    // meanwhile, and O_NONBLOCK keeps it from hanging on a FIFO.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        read.refusal = refusal(Refusal::Code::Unreadable, path, errnoText(errno));
        return read;
    }
    std::optional<QByteArray> bytes;
    // Repeats the checks on the descriptor, because these describe the very file whose bytes are
    // read, whatever the path names by now.
    if (::fstat(fd, &st) != 0)
        read.refusal = refusal(Refusal::Code::Unreadable, path, errnoText(errno));
    else if (!(read.refusal = statRefusal(path, st, maxBytes)) &&
             !(bytes = readAllOf(fd, maxBytes)))
        read.refusal = refusal(Refusal::Code::Unreadable, path, errnoText(errno));
    ::close(fd);
    read.mode = st.st_mode & 0777;
    read.bytes = bytes.value_or(QByteArray());
    // Catches growth after fstat(). `bytes` stays filled in this case, so test `refusal` before
    // using it.
    if (!read.refusal && read.bytes.size() > maxBytes)
        read.refusal = {Refusal::Code::TooLarge, path, {}, maxBytes / 1024};
    return read;
}

Refusal writeRefusal(const QString& path) {
    // The mode bits too: root may write anywhere, but a file its owner made read-only was meant
    // to stay as it is.
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Any failure here, a missing file included, comes out as ReadOnly, so ask only about a file
    // that exists.
    if (::stat(native.constData(), &st) != 0 || (st.st_mode & S_IWUSR) == 0 ||
        ::access(native.constData(), W_OK) != 0)
        return refusal(Refusal::Code::ReadOnly, path);
    return {};
}

Refusal backupRefusal(const QString& backup) {
    struct stat st {};
    // lstat() looks at the link itself, so even a dangling one is reported. No backup yet is fine.
    if (::lstat(QFile::encodeName(backup).constData(), &st) != 0)
        return errno == ENOENT ? Refusal{}
                               : refusal(Refusal::Code::BackupUnchecked, backup, errnoText(errno));
    if (S_ISLNK(st.st_mode))
        return refusal(Refusal::Code::BackupLink, backup);
    if (!S_ISREG(st.st_mode))
        return refusal(Refusal::Code::BackupNotRegular, backup);
    if (st.st_uid != ::geteuid())
        return refusal(Refusal::Code::BackupOtherOwner, backup);
    return {};
}

bool replace(const QString& path, const QByteArray& bytes, mode_t mode, QString* error) {
    // Beside the target, so that rename() stays within one file system. mkostemp() replaces the
    // six X's in place, leaving the real name in `temp`.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    // Order matters: mode and data are settled before the rename, so the target's name never shows
    // a half-written file or one with the temporary's permissions.
    bool ok = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Saved now because close() may overwrite errno; it is used only when `ok` is false.
    int failure = errno;
    // A failed close() counts, as it can report a late write error, but it does not displace an
    // earlier failure's reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        failure = errno;
    }
    // Up to here a failure has left the target untouched, so only the temporary file needs
    // removing.
    if (!ok) {
        ::unlink(temp.constData());
        *error = errnoText(failure);
    }
    return ok;
}

}  // namespace velmora::settings_file
