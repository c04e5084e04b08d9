#include "companion/voice/process_runner.h"

#include <signal.h>
#include <unistd.h>

#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <cassert>
#include <cerrno>
#include <utility>

namespace velmora::ProcessRunner {
namespace {

// One run: the QProcess, its time limit and its grace. A child of the caller's context, so that a
// context that goes away takes the program (and its whole group) with it.
class Run final : public QObject {
  public:
    Run(Request request, QObject* context, std::function<void(Output)> done)
        : QObject(context), m_context(context), m_done(std::move(done)), m_process(new QProcess) {
        m_process->setProgram(request.executable);
        m_process->setArguments(request.arguments);
        m_process->setProcessEnvironment(request.environment);
        if (request.workingDirectory)
            m_process->setWorkingDirectory(*request.workingDirectory);
        m_process->setStandardInputFile(QProcess::nullDevice());
        // A group of its own, so that the signals at the time limit reach what the program
        // started too (an agent's shell, its node process, its tools).
        m_process->setChildProcessModifier([] { ::setpgid(0, 0); });

        m_limit.setSingleShot(true);
        m_limit.setInterval(request.timeout);
        m_grace.setSingleShot(true);
        m_grace.setInterval(request.killGrace);
        connect(&m_limit, &QTimer::timeout, this, &Run::onLimit);
        connect(&m_grace, &QTimer::timeout, this, &Run::onGrace);
        connect(m_process, &QProcess::finished, this, &Run::onFinished);
        connect(m_process, &QProcess::errorOccurred, this, &Run::onError);
    }

    ~Run() override {
        // Reached with the program still running only when the context went away mid-run.
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning) {
            signalGroup(SIGKILL);
            m_process->waitForFinished(-1);  // SIGKILL was sent: this only reaps
        } else if (m_timedOut) {
            signalGroup(SIGKILL);
        }
        delete m_process;
    }

    void start() {
        m_process->start();
        if (m_process->state() == QProcess::NotRunning)
            return;  // errorOccurred reports it
        m_pid = m_process->processId();
        // Also from this side: the child may not have run its own setpgid yet when the limit
        // signals the group. Fails harmlessly once the child has exec'd.
        ::setpgid(m_pid, m_pid);
        m_limit.start();
    }

  private:
    void onLimit() {
        if (m_process->state() == QProcess::NotRunning)
            return;
        m_timedOut = true;
        signalGroup(SIGTERM);
        m_grace.start();
    }

    void onGrace() {
        // Whatever ignored SIGTERM — the program itself, or children that outlived it.
        signalGroup(SIGKILL);
        if (m_delivered)
            deleteLater();
    }

    void onError(QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || m_delivered)
            return;
        deliver(Output{-1, QString(), m_process->errorString(), false});
        deleteLater();
    }

    void onFinished(int exitCode, QProcess::ExitStatus) {
        m_limit.stop();
        // On a crash exit QProcess reports the signal's number as the exit code.
        deliver(Output{exitCode, QString::fromUtf8(m_process->readAllStandardOutput()),
                       QString::fromUtf8(m_process->readAllStandardError()), m_timedOut});
        // After a time-out the grace still runs, for children that ignored SIGTERM.
        if (!m_grace.isActive())
            deleteLater();
    }

    void deliver(Output output) {
        assert(!m_delivered);
        m_delivered = true;
        // Queued, so that the caller is never re-entered from inside run() and a context
        // destroyed in the meantime drops the result.
        QMetaObject::invokeMethod(
            m_context.data(),
            [done = std::move(m_done), output = std::move(output)] { done(output); },
            Qt::QueuedConnection);
    }

    void signalGroup(int signal) {
        if (m_pid <= 0)
            return;
        if (::kill(-static_cast<pid_t>(m_pid), signal) != 0 && errno == ESRCH &&
            m_process->state() != QProcess::NotRunning)
            ::kill(static_cast<pid_t>(m_pid), signal);
    }

    QPointer<QObject> m_context;
    std::function<void(Output)> m_done;
    QProcess* m_process;  // owned; deleted by hand so that its end cannot call back into us
    QTimer m_limit;
    QTimer m_grace;
    qint64 m_pid = 0;
    bool m_timedOut = false;
    bool m_delivered = false;
};

}  // namespace

void run(Request request, QObject* context, std::function<void(Output)> done) {
    assert(context);
    assert(request.timeout.count() > 0);
    auto* r = new Run(std::move(request), context, std::move(done));
    r->start();
}

}  // namespace velmora::ProcessRunner
