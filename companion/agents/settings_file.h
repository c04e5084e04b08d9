#pragma once
// Reading and replacing an agent client's settings file, and its backup, safely: only a regular
// file of this user, never through a symbolic link, bounded in size, replaced atomically.
//
// Every refusal is a value with a code and the path it concerns; refusalText() is the one place
// that turns it into a sentence.
//
// Thread: any; no state.
// Failure: nothing throws; every problem is a Refusal.

#include <sys/types.h>

#include <QByteArray>
#include <QString>

namespace velmora::settings_file {

struct Refusal {
    enum class Code {
        None,
        Unreadable,         // detail: the system's reason
        Link,               // a symbolic link
        NotRegular,         // a folder, a device, …
        OtherOwner,         // belongs to another user
        TooLarge,           // limitKiB
        ReadOnly,           // its owner made it read-only
        BackupUnchecked,    // detail: the system's reason
        BackupLink,         //
        BackupNotRegular,   //
        BackupOtherOwner,   //
        BackupUnwritable,   // detail: the system's reason
        FolderUncreatable,  // path: the folder
        Unsaved,            // detail: the system's reason
        Changed,            // changed since the plan was shown
    };
    Code code = Code::None;
    QString path;
    QString detail;
    qint64 limitKiB = 0;

    explicit operator bool() const { return code != Code::None; }
};

// The sentence for a refusal, starting with the client's label; empty for none. Refusals that
// leave the entry to the person end by saying how (docs/mcp.md shows the entry).
QString refusalText(const QString& clientLabel, const Refusal& refusal);

struct Contents {
    bool exists = false;
    QByteArray bytes;
    mode_t mode = 0;
    Refusal refusal;  // set: the file is left alone
};

// The file as it is (at most maxBytes), or why it may not be changed. Opened without following a
// link and checked again once open.
Contents read(const QString& path, qint64 maxBytes);
// Why an existing file may not be written although it could be read: read-only for its owner or
// for this process.
Refusal writeRefusal(const QString& path);
// Why the backup may not be written (a link, not a regular file, another user's), or none.
Refusal backupRefusal(const QString& backup);
// Replaces `path` with `bytes`, atomically: a new file beside it (made afresh, never opened
// through a link), written, synced, given `mode`, and renamed over it - which replaces a link
// itself, never what it points to. On failure `error` holds the system's reason.
bool replace(const QString& path, const QByteArray& bytes, mode_t mode, QString* error);

}  // namespace velmora::settings_file
