#include "companion/agents/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::ProcessRunner {
namespace {

using namespace std::chrono_literals;

// How often the process tree below a running program is read, so that what it starts is known
// even if it leaves the tree before the run ends.
constexpr auto kTreePoll = 200ms;
// How often the run's processes are checked once they have been told to end.
constexpr auto kSweepPoll = 20ms;
// How long processes that survived SIGKILL (stuck in the kernel, or another user's) are waited
// for before the result is reported anyway.
constexpr auto kKillGiveUp = 5000ms;

// One line of /proc/<pid>/stat.
struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    unsigned long long start = 0;  // clock ticks after boot; tells a reused pid apart
    char state = '?';

    bool exited() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

std::optional<Proc> readProc(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    // "pid (comm) S ppid pgrp session ...": comm may hold anything, so parse after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close)
        return std::nullopt;
    Proc p;
    p.pid = pid;
    int ppid = 0, pgid = 0, sid = 0;
    if (std::sscanf(close + 1,
                    " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &p.state, &ppid, &pgid, &sid, &p.start) != 5) {
        return std::nullopt;
    }
    p.ppid = ppid;
    p.pgid = pgid;
    p.sid = sid;
    return p;
}

std::vector<Proc> processTable() {
    std::vector<Proc> table;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (auto p = readProc(static_cast<pid_t>(pid)))
            table.push_back(*p);
    }
    ::closedir(dir);
    return table;
}

class Run;

// The runs whose program is still running, for telling whose an orphan may be and for never
// touching another run's program (QProcess reaps those). Main thread in practice; locked anyway.
struct LiveRuns {
    std::mutex lock;
    std::vector<Run*> runs;
};

LiveRuns& liveRuns() {
    static LiveRuns live;
    return live;
}

struct RunKey {
    pid_t pid;
    unsigned long long start;
};

std::vector<RunKey> otherLiveRuns(const Run* self);

// One run: the QProcess, its time limit, its grace and the processes it owns. A child of the
// caller's context, so that a context that goes away takes the program and everything it started
// with it.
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
        // A session and a group of its own: signals reach what the program started too (an
        // agent's shell, its node process, its tools), and no terminal the companion was started
        // from is the program's. An interactive shell (the login-shell probe) would otherwise
        // take the terminal from the background and stop on SIGTTOU until its time limit, or
        // draw a first-run questionnaire on it. When start() below made the child a group
        // leader first, setsid() is refused and the terminal is given up by hand instead.
        // SIGXFSZ back to its default: the companion ignores it, and an ignored signal would
        // stay ignored in the program.
        m_process->setChildProcessModifier([] {
            if (::setsid() < 0) {
                ::setpgid(0, 0);
                const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (tty >= 0) {
                    ::ioctl(tty, TIOCNOTTY);
                    ::close(tty);
                }
            }
            ::signal(SIGXFSZ, SIG_DFL);
        });

        m_limit.setSingleShot(true);
        m_limit.setInterval(request.timeout);
        m_grace.setSingleShot(true);
        m_grace.setInterval(request.killGrace);
        m_tick.setInterval(kTreePoll);
        connect(&m_limit, &QTimer::timeout, this, &Run::onLimit);
        connect(&m_grace, &QTimer::timeout, this, &Run::onGrace);
        connect(&m_tick, &QTimer::timeout, this, &Run::onTick);
        connect(m_process, &QProcess::finished, this, &Run::onFinished);
        connect(m_process, &QProcess::errorOccurred, this, &Run::onError);
        m_maxOutputBytes = request.maxOutputBytes;
        if (m_maxOutputBytes > 0) {
            // Drained as it comes, so that a program printing without end is stopped at the bound
            // instead of filling memory until the time limit.
            connect(m_process, &QProcess::readyReadStandardOutput, this,
                    [this] { take(m_out, m_process->readAllStandardOutput()); });
            connect(m_process, &QProcess::readyReadStandardError, this,
                    [this] { take(m_err, m_process->readAllStandardError()); });
        }
    }

    ~Run() override {
        unregister();
        m_process->disconnect(this);
        // Reached before the end only when the context went away: everything dies at once.
        if (m_pid > 0 && !m_complete) {
            signalGroup(SIGKILL);
            if (m_process->state() != QProcess::NotRunning)
                m_process->waitForFinished(-1);  // SIGKILL was sent: this only reaps
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 2000) {
                const auto left = owned();
                if (!signalAndReap(left, SIGKILL))
                    break;
                QThread::msleep(5);
            }
        }
        delete m_process;
    }

    void start() {
        m_process->start();
        if (m_process->state() == QProcess::NotRunning)
            return;  // errorOccurred reports it
        m_pid = static_cast<pid_t>(m_process->processId());
        // Also from this side: the child may not have made its own group yet when the limit
        // signals the group. Fails harmlessly once the child has its session or has exec'd.
        ::setpgid(m_pid, m_pid);
        if (auto p = readProc(m_pid))
            m_start = p->start;
        {
            std::lock_guard guard(liveRuns().lock);
            liveRuns().runs.push_back(this);
        }
        m_registered = true;
        m_limit.start();
        m_tick.start();
    }

    RunKey key() const { return {m_pid, m_start}; }

    void cancel() {
        if (m_finished || m_process->state() == QProcess::NotRunning)
            return;
        m_cancelled = true;
        m_limit.stop();
        beginEnding();
    }

  private:
    void onLimit() {
        if (m_process->state() == QProcess::NotRunning)
            return;
        m_timedOut = true;
        beginEnding();
    }

    // SIGTERM to the group and everything the run owns; SIGKILL after the grace.
    void beginEnding() {
        if (m_signal != 0)
            return;
        m_signal = SIGTERM;
        signalGroup(SIGTERM);
        signalAndReap(owned(), SIGTERM);
        m_grace.start();
        m_tick.setInterval(kSweepPoll);
    }

    void onGrace() {
        // Whatever ignored SIGTERM: the program itself, or what it started.
        m_signal = SIGKILL;
        m_killedAt.start();
        signalGroup(SIGKILL);
        onTick();
    }

    void onTick() {
        const auto procs = owned();
        if (m_signal != 0)
            signalAndReap(procs, m_signal);
        if (!m_finished)
            return;
        const bool left =
            std::any_of(procs.begin(), procs.end(), [](const Proc& p) { return !p.exited(); });
        const bool gaveUp = m_killedAt.isValid() &&
                            m_killedAt.elapsed() >= std::chrono::milliseconds(kKillGiveUp).count();
        if (!left || gaveUp)
            complete();
    }

    // Keeps what fits under the bound; past it, the program is told to end.
    void take(QByteArray& into, const QByteArray& bytes) {
        const qint64 room = m_maxOutputBytes - m_out.size() - m_err.size();
        into.append(bytes.left(std::max<qint64>(0, room)));
        if (bytes.size() > room && !m_capped) {
            m_capped = true;
            beginEnding();
        }
    }

    void onError(QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || m_delivered)
            return;
        m_complete = true;
        deliver(Output{-1, QString(), m_process->errorString(), false, false});
        deleteLater();
    }

    void onFinished(int exitCode, QProcess::ExitStatus) {
        m_limit.stop();
        unregister();
        m_finished = true;
        // On a crash exit QProcess reports the signal's number as the exit code.
        if (m_maxOutputBytes > 0) {
            take(m_out, m_process->readAllStandardOutput());
            take(m_err, m_process->readAllStandardError());
            m_output = Output{exitCode,
                              QString::fromUtf8(m_out),
                              QString::fromUtf8(m_err),
                              m_timedOut,
                              m_cancelled,
                              m_capped};
        } else {
            m_output = Output{exitCode,
                              QString::fromUtf8(m_process->readAllStandardOutput()),
                              QString::fromUtf8(m_process->readAllStandardError()),
                              m_timedOut,
                              m_cancelled,
                              false};
        }
        // What the program left behind is told to end now, unless the time limit already did.
        const auto procs = owned();
        if (m_signal == 0 &&
            std::any_of(procs.begin(), procs.end(), [](const Proc& p) { return !p.exited(); })) {
            beginEnding();
        }
        m_tick.setInterval(kSweepPoll);
        onTick();
    }

    void complete() {
        if (m_complete)
            return;
        m_complete = true;
        m_tick.stop();
        m_grace.stop();
        deliver(std::move(m_output));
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

    void unregister() {
        if (!m_registered)
            return;
        m_registered = false;
        std::lock_guard guard(liveRuns().lock);
        auto& runs = liveRuns().runs;
        runs.erase(std::remove(runs.begin(), runs.end(), this), runs.end());
    }

    void signalGroup(int signal) {
        if (m_pid <= 0)
            return;
        // Once the program has ended its number may name someone else's group: its members are
        // then signalled one by one (owned()).
        if (m_finished)
            return;
        if (::kill(-m_pid, signal) != 0 && errno == ESRCH &&
            m_process->state() != QProcess::NotRunning)
            ::kill(m_pid, signal);
    }

    // Every process the run owns now (see the header), the program itself left out: QProcess
    // owns that one. Remembers them, so that one leaving the tree later is still known.
    std::vector<Proc> owned() {
        if (m_pid <= 0)
            return {};
        const auto table = processTable();
        const pid_t self = ::getpid();
        const pid_t selfGroup = ::getpgrp();
        const pid_t selfSession = ::getsid(0);
        const auto others = otherLiveRuns(this);

        std::unordered_map<pid_t, std::vector<std::size_t>> children;
        std::unordered_map<pid_t, std::size_t> byPid;
        for (std::size_t i = 0; i < table.size(); ++i) {
            children[table[i].ppid].push_back(i);
            byPid[table[i].pid] = i;
        }
        const auto programAlive = [&] {
            auto it = byPid.find(m_pid);
            return it != byPid.end() && table[it->second].start == m_start;
        }();
        const auto isOtherProgram = [&](pid_t pid) {
            return std::any_of(others.begin(), others.end(),
                               [&](const RunKey& k) { return k.pid == pid; });
        };
        // An orphan handed to the companion may be this run's only if no other run still going
        // started before it.
        const auto orphanIsOurs = [&](const Proc& p) {
            return p.start >= m_start &&
                   std::none_of(others.begin(), others.end(),
                                [&](const RunKey& k) { return k.start <= p.start; });
        };

        std::vector<char> taken(table.size(), 0);
        std::vector<std::size_t> queue;
        const auto take = [&](std::size_t i) {
            const Proc& p = table[i];
            if (taken[i] || p.pid == self || p.pid == m_pid || isOtherProgram(p.pid))
                return;
            taken[i] = 1;
            queue.push_back(i);
        };
        for (std::size_t i = 0; i < table.size(); ++i) {
            const Proc& p = table[i];
            auto known = m_members.find(p.pid);
            if (known != m_members.end() && known->second == p.start) {
                take(i);
            } else if (p.pgid == m_pid && p.sid == selfSession && p.start >= m_start) {
                take(i);
            } else if (programAlive && p.ppid == m_pid) {
                take(i);
            } else if (p.ppid == self && p.pgid != selfGroup && orphanIsOurs(p)) {
                take(i);
            }
        }
        // Everything below those, however far down.
        for (std::size_t q = 0; q < queue.size(); ++q) {
            auto it = children.find(table[queue[q]].pid);
            if (it == children.end())
                continue;
            for (std::size_t c : it->second)
                take(c);
        }
        std::vector<Proc> result;
        result.reserve(queue.size());
        for (std::size_t i : queue) {
            result.push_back(table[i]);
            m_members[table[i].pid] = table[i].start;
        }
        // Forget those that are gone, so that their numbers can be used again.
        for (auto it = m_members.begin(); it != m_members.end();) {
            auto found = byPid.find(it->first);
            if (found == byPid.end() || table[found->second].start != it->second)
                it = m_members.erase(it);
            else
                ++it;
        }
        return result;
    }

    // Sends `signal` to each process not yet sent it (SIGKILL: always) and reaps those handed to
    // the companion that have ended, by pid. Whether any of them is still there.
    bool signalAndReap(const std::vector<Proc>& procs, int signal) {
        const pid_t self = ::getpid();
        bool left = false;
        for (const Proc& p : procs) {
            if (p.exited()) {
                if (p.ppid == self)
                    ::waitpid(p.pid, nullptr, WNOHANG);
                continue;
            }
            left = true;
            int& sent = m_sent[p.pid];
            if (sent != signal || signal == SIGKILL) {
                // Checked again right before: a pid that was reused since the table was read
                // belongs to someone else.
                auto now = readProc(p.pid);
                if (now && now->start == p.start)
                    ::kill(p.pid, signal);
                sent = signal;
            }
        }
        return left;
    }

    QPointer<QObject> m_context;
    std::function<void(Output)> m_done;
    QProcess* m_process;  // owned; deleted by hand so that its end cannot call back into us
    QTimer m_limit;
    QTimer m_grace;
    QTimer m_tick;  // reads the tree while running; checks the ending once told to end
    QElapsedTimer m_killedAt;
    pid_t m_pid = 0;
    unsigned long long m_start = 0;
    std::unordered_map<pid_t, unsigned long long> m_members;  // pid -> start, seen so far
    std::unordered_map<pid_t, int> m_sent;                    // pid -> last signal sent
    Output m_output;
    qint64 m_maxOutputBytes = 0;
    QByteArray m_out;  // with a bound only: what was kept of each output
    QByteArray m_err;
    bool m_capped = false;
    int m_signal = 0;  // 0 while running normally; SIGTERM, then SIGKILL, once told to end
    bool m_timedOut = false;
    bool m_cancelled = false;
    bool m_finished = false;
    bool m_registered = false;
    bool m_complete = false;
    bool m_delivered = false;
};

std::vector<RunKey> otherLiveRuns(const Run* self) {
    std::vector<RunKey> keys;
    std::lock_guard guard(liveRuns().lock);
    for (const Run* r : liveRuns().runs) {
        if (r != self)
            keys.push_back(r->key());
    }
    return keys;
}

}  // namespace

bool becomeSubreaper() {
    static const bool inEffect = [] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
            return false;
        int on = 0;
        return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
    }();
    return inEffect;
}

Cancel run(Request request, QObject* context, std::function<void(Output)> done) {
    assert(context);
    assert(request.timeout.count() > 0);
    becomeSubreaper();
    auto* r = new Run(std::move(request), context, std::move(done));
    r->start();
    return [run = QPointer<Run>(r)] {
        if (run)
            run->cancel();
    };
}

}  // namespace velmora::ProcessRunner
