#pragma once
// The environment a terminal would give the person: their own login shell (from the password
// database: bash, zsh, fish, …) is asked once, as an interactive login shell, to print its
// variables between two markers, so that whatever its start-up files print around them does not
// count. Agents and agent clients run with those variables (PATH, the agents' keys and
// settings) over the companion's own, and the companion's VELMORA_* variables on top.
//
// Thread: main (event loop) only for probe(); the rest are pure functions.
// Failure: a shell that fails, hangs past the limit or prints no markers gives no environment
// and a sentence saying why; its callers keep the companion's environment.

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "companion/agents/process_runner.h"

namespace velmora::LoginShell {

struct Probe {
    QString shell;  // what was asked
    // The shell's variables, less its own bookkeeping (PWD, OLDPWD, SHLVL, _); absent when they
    // could not be learned.
    std::optional<QProcessEnvironment> environment;
    QString problem;  // a sentence when environment is absent
    bool cancelled = false;
};

// The person's login shell: VELMORA_LOGIN_SHELL of `environment` when it names an executable (for
// someone whose terminal starts another shell than the password database names), else the
// password database's, else $SHELL, else /bin/sh.
QString userShell(const QProcessEnvironment& environment);

// Runs `shell` -l -i -c with the marker script, with `environment`, in no particular folder,
// bounded by `timeout` (and 1 MiB of output). `done` comes later, exactly once, unless `context`
// went away first. Cancelling ends the shell; `done` then gets no environment.
ProcessRunner::Cancel probe(const QString& shell, const QProcessEnvironment& environment,
                            std::chrono::milliseconds timeout, std::chrono::milliseconds killGrace,
                            QObject* context, std::function<void(Probe)> done);

// What a finished probe printed, read: the variables between the markers.
Probe read(const QString& shell, const ProcessRunner::Output& output,
           std::chrono::milliseconds timeout);

// The environment of an agent run: `companion`, the shell's variables over it, and the
// companion's own VELMORA_* variables over those.
QProcessEnvironment agentEnvironment(const QProcessEnvironment& companion,
                                     const std::optional<QProcessEnvironment>& shell);

}  // namespace velmora::LoginShell
