/*
 * Learns the variables a person's login shell sets up and merges them into the environment for
 * agent runs. userShell picks the shell, probe runs it with a script that prints its variables
 * between two markers, and read turns the captured text into an environment or a sentence saying
 * what went wrong. probe delivers through a callback, so agentEnvironment can merge the shell's
 * variables only once that has come.
 */
#include "companion/agents/login_shell.h"

#include <pwd.h>
#include <unistd.h>

#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <iterator>

namespace velmora::LoginShell {
namespace {

// Both markers are spelled out again inside kScript; if only one place changes, read no longer
// finds them and no probe gives an environment.
constexpr char kBegin[] = "__VELMORA_ENV_BEGIN__";
constexpr char kEnd[] = "__VELMORA_ENV_END__";
// Written so that every shell of the password database reads it alike (sh, bash, zsh, fish, …):
// one external `env -0`, so that values holding line feeds survive.
constexpr char kScript[] =
    "printf '\\n%s\\n' __VELMORA_ENV_BEGIN__; env -0; "
    "printf '%s\\n' __VELMORA_ENV_END__";
constexpr qsizetype kMaxVariables = 4096;
constexpr qint64 kMaxOutputBytes = 1 << 20;

// Relative paths are refused because QFileInfo would resolve them against the companion's current
// folder.
bool executable(const QString& path) {
    const QFileInfo info(path);
    return !path.isEmpty() && info.isAbsolute() && info.isFile() && info.isExecutable();
}

// Rounds up, so that a limit under a second does not read as 0: 1 ms gives 1, 1000 ms gives 1 and
// 1500 ms gives 2.
QString seconds(std::chrono::milliseconds ms) {
    return QString::number((ms.count() + 999) / 1000);
}

}  // namespace

QString userShell(const QProcessEnvironment& environment) {
    if (const QString chosen = environment.value(QStringLiteral("VELMORA_LOGIN_SHELL"));
        executable(chosen))
        return chosen;
    // A later getpwuid call may overwrite the entry, so the path is copied out at once. A missing
    // entry or unusable path falls through to $SHELL.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_shell) {
        const QString shell = QFile::decodeName(entry->pw_shell);
        if (executable(shell))
            return shell;
    }
    if (const QString shell = environment.value(QStringLiteral("SHELL")); executable(shell))
        return shell;
    return QStringLiteral("/bin/sh");
}

Probe read(const QString& shell, const ProcessRunner::Output& output,
           std::chrono::milliseconds timeout) {
    Probe probe;
    probe.shell = shell;
    const QString& text = output.standardOutput;
    const qsizetype begin = text.indexOf(QLatin1String(kBegin));
    const qsizetype end = begin < 0 ? -1 : text.indexOf(QLatin1String(kEnd), begin);
    // Tested before the markers, so a cancelled probe gives no environment even if its output was
    // complete.
    if (output.cancelled) {
        probe.cancelled = true;
        probe.problem = QStringLiteral("The look-up in %1 was cancelled.").arg(shell);
        return probe;
    }
    // The markers decide, not the exit: a shell that printed both and then hung or failed still
    // counts.
    if (begin < 0 || end < 0) {
        probe.problem =
            output.timedOut
                ? QStringLiteral(
                      "Your login shell %1 did not answer within %2 seconds; check its start-up "
                      "files for something that waits.")
                      .arg(shell, seconds(timeout))
                : QStringLiteral(
                      "Your login shell %1 did not print its environment (status %2); check its "
                      "start-up files.")
                      .arg(shell, QString::number(output.status));
        return probe;
    }
    const QString body =
        text.mid(begin + qsizetype(sizeof kBegin - 1), end - begin - qsizetype(sizeof kBegin - 1));
    QProcessEnvironment environment;
    qsizetype count = 0;
    for (QString entry : body.split(QChar(u'\0'), Qt::SkipEmptyParts)) {
        if (entry.startsWith(QLatin1Char('\n')))
            entry.remove(0, 1);  // the line feed after the begin marker
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        // A missing '=' gives -1 and an empty name 0; both are skipped uncounted. Bookkeeping
        // names do count towards the limit.
        if (equals <= 0 || ++count > kMaxVariables)
            continue;
        const QString name = entry.left(equals);
        static const QString kBookkeeping[] = {QStringLiteral("PWD"), QStringLiteral("OLDPWD"),
                                               QStringLiteral("SHLVL"), QStringLiteral("_")};
        if (std::find(std::begin(kBookkeeping), std::end(kBookkeeping), name) !=
            std::end(kBookkeeping))
            continue;
        // Only the first '=' splits, so "KEY=k=e y" keeps the value "k=e y".
        environment.insert(name, entry.mid(equals + 1));
    }
    probe.environment = environment;
    return probe;
}

ProcessRunner::Cancel probe(const QString& shell, const QProcessEnvironment& environment,
                            std::chrono::milliseconds timeout, std::chrono::milliseconds killGrace,
                            QObject* context, std::function<void(Probe)> done) {
    ProcessRunner::Request request;
    request.executable = shell;
    request.arguments = {QStringLiteral("-l"), QStringLiteral("-i"), QStringLiteral("-c"),
                         QString::fromLatin1(kScript)};
    request.environment = environment;
    request.timeout = timeout;
    request.killGrace = killGrace;
    request.maxOutputBytes = kMaxOutputBytes;
    // The callback runs after probe has returned, so it holds its own copies of shell and timeout
    // for the problem sentence.
    return ProcessRunner::run(
        std::move(request), context,
        [shell, timeout, done = std::move(done)](const ProcessRunner::Output& output) {
            done(read(shell, output, timeout));
        });
}

QProcessEnvironment agentEnvironment(const QProcessEnvironment& companion,
                                     const std::optional<QProcessEnvironment>& shell) {
    QProcessEnvironment environment = companion;
    if (!shell)
        return environment;
    // VELMORA_ names from the shell are dropped even when the companion lacks them, so start-up
    // files cannot add one.
    for (const QString& name : shell->keys()) {
        if (!name.startsWith(QLatin1String("VELMORA_")))
            environment.insert(name, shell->value(name));
    }
    return environment;
}

}  // namespace velmora::LoginShell
