#pragma once
// Runs one outside program to its end and hands back its status and everything it printed.
// The child gets exactly the environment it is given (nothing is inherited), reads end of file on
// standard input, and runs as the leader of its own process group, in a session of its own with
// no controlling terminal. Both pipes are drained by the event loop while the program runs, so a
// program that prints megabytes never stalls on a full pipe. Output is kept in memory in full.
//
// A run owns every process the program starts, however it started it: in the background, after
// setsid, through a double fork. When the run ends - the program exits, or its time limit runs out
// - each of them gets SIGTERM and, after the grace, SIGKILL, and the run reports only once none is
// left. The run's processes are those in its process group, every process seen below the program
// while it ran (the tree is read from /proc every 200 ms), and, since the companion is a child
// subreaper (becomeSubreaper()), the orphans handed to the companion that started during the run
// and outside the companion's own process group, with their descendants. With several runs at
// once an orphan that could belong to another run still going is left to the run that ends last.
// Processes reparented to the companion are reaped by pid, never by waitpid(-1), so QProcess
// keeps reaping its own children. Processes the companion starts by other means should stay in
// its process group (QProcess does by default), so that they are never taken for a run's orphans.
//
// Thread: run() on a thread with a Qt event loop (the main thread); `done` is called on the
// context's thread, always later (never inside run()), exactly once, unless the context was
// destroyed first: then it is never called and the run's processes are killed (SIGKILL) at once.
// Failure: nothing fails; a program that cannot start gives status -1 and the reason in
// standardError. Processes that cannot be signalled (another user's) or do not die within 5 s of
// SIGKILL are left behind and the result is reported anyway.

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace velmora::ProcessRunner {

// How long the run's processes are left after SIGTERM (at the time limit, or after the program
// exited and left some behind) before SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultKillGrace{3000};

struct Output {
    // The exit status, or the signal's number when a signal ended the program; -1 when it did
    // not start.
    int status = 0;
    QString standardOutput;  // decoded as UTF-8; bad sequences become U+FFFD
    QString standardError;   // the same; the start error's description when it did not start
    bool timedOut = false;   // the time limit ran out and the program was told to end
    bool cancelled = false;  // the run was cancelled while the program ran
    // The program printed more than Request::maxOutputBytes and was told to end; the outputs hold
    // what came before the cut.
    bool outputCapped = false;

    bool operator==(const Output&) const = default;
};

struct Request {
    QString executable;  // absolute path
    QStringList arguments;
    // The whole environment of the child; it replaces the caller's.
    QProcessEnvironment environment;
    std::optional<QString> workingDirectory;  // absent: the caller's
    std::chrono::milliseconds timeout{0};     // must be positive
    std::chrono::milliseconds killGrace = kDefaultKillGrace;
    // 0: everything is kept. Otherwise the bound on both outputs together; a program printing
    // more is ended as at the time limit (outputCapped), and only the first bytes are kept.
    qint64 maxOutputBytes = 0;
};

// Ends a run early as its time limit would: SIGTERM to everything the run owns, SIGKILL after
// the grace; `done` comes as usual once none is left, with `cancelled` set. Does nothing once
// the program has ended. Safe to call after the run is gone.
using Cancel = std::function<void()>;

// Requires: context is not null and lives on the calling thread; request.timeout > 0.
// Calls becomeSubreaper() first.
Cancel run(Request request, QObject* context, std::function<void(Output)> done);

// Makes this process a child subreaper (prctl PR_SET_CHILD_SUBREAPER), once: processes whose
// parent ends are handed to the companion instead of to init, so that a run's end finds what its
// program left behind even after setsid or a double fork. run() calls it; main() may call it early
// as well. Returns whether it is in effect (without it, only what stays in the run's process group
// or was seen below the program while it ran is found).
bool becomeSubreaper();

}  // namespace velmora::ProcessRunner
