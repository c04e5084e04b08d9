#pragma once
// Where the control interface of the running companion listens: a Unix socket named "control"
// in a folder that only the user owns and can enter.
//
// The folder is $XDG_RUNTIME_DIR/velmora; without XDG_RUNTIME_DIR, /run/user/<uid>/velmora
// when that runtime folder is the user's, else velmora-runtime in the user's cache folder
// ($XDG_CACHE_HOME, ~/.cache). Never a folder another user could make first, such as /tmp
// itself. When that path is too long for a Unix socket (108 bytes), the socket goes to a short
// folder of the user's in the temporary directory ($TMPDIR, else /tmp): velmora-<uid>, made
// with mode 0700 and used only while it is a real folder (not a link), owned by the user, that
// nobody else may enter, as terminal multiplexers keep theirs.
//
// A companion that cannot have its socket runs without it. It then holds a lock on a note,
// control-unavailable in $XDG_CONFIG_HOME/Velmora, saying why; the command line reads it to
// tell the user that the running companion cannot be reached and why, and a second companion
// finds the lock taken and does not start.
// Thread: any.
// Failure: errors in words; nothing is created then.

#include <QString>
#include <optional>

#include "kit/model/result.h"

namespace velmora {

// The socket's path. With `create`, the folder is made (0700) when missing; either way it must
// be the user's alone.
Result<QString, QString> controlSocketPath(bool create);

// The note of a companion running without its control socket.
QString controlUnavailableNotePath();

// What the note of a running companion says (its process id and why it has no socket); absent
// when no running companion holds the note.
std::optional<QString> runningWithoutControlSocket();

// What a running companion wrote in the note it holds open on `fd` (its lock file or the note
// above), at most `maxBytes`. Such a note is written just after its lock is taken and ends with a
// line break; one read in between is read again for up to half a second, so that a companion
// seen just as it starts is not reported without its process id.
QByteArray readHeldNote(int fd, qsizetype maxBytes);

}  // namespace velmora
