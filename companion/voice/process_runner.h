#pragma once
// Runs one outside program to its end and hands back its status and everything it printed.
// The child gets exactly the environment it is given (nothing is inherited), reads end of file on
// standard input, and runs as the leader of its own process group, so that a time limit ends it
// together with everything it started: SIGTERM to the group when the limit runs out, SIGKILL to
// the group after a short grace for whatever is still there. Both pipes are drained by the event
// loop while the program runs, so a program that prints megabytes never stalls on a full pipe.
// Output is kept in memory in full.
//
// Thread: run() on a thread with a Qt event loop (the main thread); `done` is called on the
// context's thread, always later (never inside run()), exactly once, unless the context was
// destroyed first: then it is never called and the program's process group is killed.
// Failure: nothing fails; a program that cannot start gives status -1 and the reason in
// standardError.

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace velmora::ProcessRunner {

// How long a program that ignored SIGTERM at its time limit is left before SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultKillGrace{3000};

struct Output {
    // The exit status, or the signal's number when a signal ended the program; -1 when it did
    // not start.
    int status = 0;
    QString standardOutput;  // decoded as UTF-8; bad sequences become U+FFFD
    QString standardError;   // the same; the start error's description when it did not start
    bool timedOut = false;   // the time limit ran out and the program was told to end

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
};

// Requires: context is not null and lives on the calling thread; request.timeout > 0.
void run(Request request, QObject* context, std::function<void(Output)> done);

}  // namespace velmora::ProcessRunner
