#pragma once
// What makes a data folder one companion's: the file "companion.lock" in the folder, held with
// an exclusive lock (flock) for the life of the companion that took it. Two companions on one
// folder would each overwrite the other's saves; the control socket alone cannot keep the second
// out, since its path depends on the environment (XDG_RUNTIME_DIR, TMPDIR) and the folder's
// does not.
//
// The file also tells the command line where that companion listens: its process id on the
// first line and the path of its control socket on the second (empty while it has none), so
// that `velmora status` reaches the companion of its data folder from any environment. The lock
// ends with the process however it ends; a file nobody holds is a leftover and means nothing.
//
// A companion never runs without the lock: without it nothing would keep a second one off the
// folder. The file is opened without following a symbolic link and used only when it is a
// regular file, so that nothing is written through a link to another file.
//
// Ownership: the owner holds the lock (std::unique_ptr from take) until it is destroyed.
// Thread: any.
// Failure: take() fails with AlreadyRunning when another process holds the folder, Unavailable
// with a sentence for people ("Velmora cannot lock its data folder, so it does not run: …")
// when the folder or the file cannot be made, opened or locked, or something else stands in the
// file's place. dataFolderLockProblem() finds the same sentence without changing anything.

#include <QString>
#include <memory>
#include <optional>

#include "companion/control/control_server.h"
#include "kit/model/result.h"

namespace velmora {

class DataFolderLock {
  public:
    // Makes the folder (for the user alone) when it is missing, then takes its lock without
    // waiting.
    static Result<std::unique_ptr<DataFolderLock>, ControlClaimError> take(const QString& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Writes this process's id and the control socket's path (empty: none) into the file.
    // False when the file could not be written; the lock holds either way.
    bool recordControlSocket(const QString& path);

  private:
    explicit DataFolderLock(int fd) : m_fd(fd) {}
    int m_fd;
};

// The companion that holds the lock of `folder`.
struct RunningCompanion {
    qint64 pid = 0;         // 0 until it has written the file
    QString controlSocket;  // empty when it has none (or has not said yet)
};
std::optional<RunningCompanion> companionUsing(const QString& folder);

// The lock file's path in `folder`.
QString dataFolderLockPath(const QString& folder);

// Why a companion could not take the lock of `folder` now, in the words take() would fail with;
// absent when nothing stands in its way (or a companion holds it). Reads only: nothing is made,
// locked or written.
std::optional<QString> dataFolderLockProblem(const QString& folder);

}  // namespace velmora
