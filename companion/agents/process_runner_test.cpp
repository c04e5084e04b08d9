#include "companion/agents/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <memory>

#include "companion/agents/testing/agent_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Catch;
using testing::Sandbox;
using Output = ProcessRunner::Output;

std::optional<Output> runAndWait(ProcessRunner::Request request, int limitMs = 30000) {
    QObject context;
    Catch<Output> result;
    ProcessRunner::run(std::move(request), &context, result.callback());
    return result.wait(limitMs);
}

ProcessRunner::Request shRequest(const QString& script, std::chrono::milliseconds timeout = 30s) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, env, std::nullopt, timeout};
}

struct OutputCase {
    const char* name;
    const char* script;
    Output expected;
};

TEST(ProcessRunner, ReportsStatusAndBothOutputs) {
    const OutputCase cases[] = {
        {"one short line", "echo hello", {0, QStringLiteral("hello\n"), {}, false}},
        {"both streams and a status",
         "echo out; echo err >&2; exit 3",
         {3, QStringLiteral("out\n"), QStringLiteral("err\n"), false}},
        // A program reading standard input must see end of file, not wait for the limit.
        {"stdin at end of file", "cat; echo read", {0, QStringLiteral("read\n"), {}, false}},
        {"bad UTF-8 becomes U+FFFD",
         "printf 'a\\377b'",
         {0, QStringLiteral("a\uFFFDb"), {}, false}},
        {"signal number as status", "kill -USR1 $$", {SIGUSR1, {}, {}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runAndWait(shRequest(QString::fromUtf8(c.script))), c.expected);
    }
}

TEST(ProcessRunner, RunsInTheGivenWorkingFolder) {
    Sandbox box;
    const QString work = box.makeDir(QStringLiteral("work"));
    auto request = shRequest(QStringLiteral("pwd"));
    request.workingDirectory = work;
    const auto out = runAndWait(request);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->standardOutput, work + QStringLiteral("\n"));
}

// The child must not inherit the companion's environment: only what the caller passed.
TEST(ProcessRunner, ChildSeesOnlyTheGivenEnvironment) {
    qputenv("VELMORA_TEST_LEAK", "leaked");
    QProcessEnvironment onlyPath;
    onlyPath.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    const auto withPath =
        runAndWait({QStringLiteral("/usr/bin/env"), {}, onlyPath, std::nullopt, 30s});
    ASSERT_TRUE(withPath);
    EXPECT_EQ(withPath->standardOutput, QStringLiteral("PATH=/usr/bin:/bin\n"));

    const auto empty =
        runAndWait({QStringLiteral("/usr/bin/env"), {}, QProcessEnvironment(), std::nullopt, 30s});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->standardOutput, QString());
    qunsetenv("VELMORA_TEST_LEAK");
}

TEST(ProcessRunner, StartFailureGivesMinusOneAndTheReason) {
    Sandbox box;
    auto missingProgram = shRequest(QString());
    missingProgram.executable = box.path(QStringLiteral("no-such-program"));
    auto missingFolder = shRequest(QStringLiteral("echo never"));
    missingFolder.workingDirectory = box.path(QStringLiteral("no-such-folder"));

    for (const auto& request : {missingProgram, missingFolder}) {
        SCOPED_TRACE(request.executable.toStdString());
        QObject context;
        Catch<Output> result;
        ProcessRunner::run(request, &context, result.callback());
        EXPECT_FALSE(result.caught()) << "reported from inside run()";
        const auto out = result.wait();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, -1);
        EXPECT_TRUE(out->standardOutput.isEmpty());
        EXPECT_FALSE(out->standardError.isEmpty());
        EXPECT_FALSE(out->timedOut);
    }
}

// At the limit the whole group gets SIGTERM: the program and what it started in the background.
// The limit leaves sh time to write the child's pid first.
TEST(ProcessRunner, TimeLimitEndsTheProgramAndItsChildren) {
    Sandbox box;
    const QString pidFile = box.path(QStringLiteral("child.pid"));
    const auto out = runAndWait(
        shRequest(QStringLiteral("sleep 30 & echo $! > '%1'; wait").arg(pidFile), 500ms));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timedOut);
    EXPECT_EQ(out->status, SIGTERM);
    const qint64 child = testing::readAll(pidFile).trimmed().toLongLong();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return testing::processEnded(child); }, 10000));
}

// Without SIGKILL after the grace, an agent ignoring SIGTERM would keep a request busy forever.
TEST(ProcessRunner, ProgramIgnoringSigtermIsKilledAfterTheGrace) {
    // The limit leaves sh time to set its trap; the grace is what this case is about.
    auto request = shRequest(QStringLiteral("trap '' TERM; sleep 30; echo survived"), 500ms);
    request.killGrace = 100ms;
    const auto out = runAndWait(request);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timedOut);
    EXPECT_EQ(out->status, SIGKILL);
    EXPECT_EQ(out->standardOutput, QString());
}

// Gone entirely: not running, and not a zombie left unreaped either.
bool gone(qint64 pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Starts helpers every way a program can start them, each writing its pid to a file in `dir`,
// and waits until every file is written: in the background, after setsid, behind a double fork,
// behind a double fork with setsid and a child of its own, and one ignoring SIGTERM.
QString helpersScript(const QString& dir) {
    return QStringLiteral(
               "cd '%1'; "
               "sleep 600 & echo $! > background.pid; "
               "setsid sleep 600 & echo $! > setsid.pid; "
               "(sleep 600 & echo $! > double.pid); "
               "(setsid sh -c 'sleep 600 & echo $! > deep.pid; echo $$ > deepsh.pid; wait' &); "
               "(trap '' TERM; exec sleep 600) & echo $! > stubborn.pid; "
               "for f in deep deepsh; do while [ ! -s $f.pid ]; do sleep 0.01; done; done; ")
        .arg(dir);
}

QList<qint64> helperPids(const QString& dir) {
    QList<qint64> pids;
    for (const char* name : {"background", "setsid", "double", "deep", "deepsh", "stubborn"}) {
        pids.push_back(testing::readAll(dir + QStringLiteral("/%1.pid").arg(QLatin1String(name)))
                           .trimmed()
                           .toLongLong());
    }
    return pids;
}

// Whatever the program started is gone once the result arrives, by whichever way it was started,
// whether the program exits by itself or at the time limit.
TEST(ProcessRunner, NothingTheProgramStartedOutlivesTheRun) {
    struct Case {
        const char* name;
        const char* ending;
        std::chrono::milliseconds limit;
        int status;
        bool timedOut;
    };
    const Case cases[] = {
        {"program exits", "echo answer", 30s, 0, false},
        {"time limit", "echo answer; sleep 600", 3s, SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const QString dir = box.makeDir(QStringLiteral("pids"));
        auto request = shRequest(helpersScript(dir) + QLatin1String(c.ending), c.limit);
        request.killGrace = 300ms;
        const auto out = runAndWait(request);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->standardOutput, QStringLiteral("answer\n"));
        EXPECT_EQ(out->status, c.status);
        EXPECT_EQ(out->timedOut, c.timedOut);
        for (qint64 pid : helperPids(dir)) {
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(gone(pid)) << pid;
        }
    }
}

// Cancelling ends a run as its time limit would, whatever the program started included, and the
// result says it was cancelled. Cancelling again, or after the end, does nothing.
TEST(ProcessRunner, CancelEndsTheRunAsTheTimeLimitWould) {
    Sandbox box;
    const QString dir = box.makeDir(QStringLiteral("pids"));
    auto request =
        shRequest(helpersScript(dir) + QStringLiteral("echo answer; touch ready; sleep 600"), 120s);
    request.killGrace = 300ms;
    QObject context;
    Catch<Output> result;
    const auto cancel = ProcessRunner::run(request, &context, result.callback());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QFile::exists(dir + QStringLiteral("/ready")); }, 30000));
    cancel();
    cancel();
    const auto out = result.wait(30000);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->cancelled);
    EXPECT_FALSE(out->timedOut);
    EXPECT_EQ(out->status, SIGTERM);
    EXPECT_EQ(out->standardOutput, QStringLiteral("answer\n"));
    for (qint64 pid : helperPids(dir)) {
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(gone(pid)) << pid;
    }
    cancel();
}

// Requests one after another do not pile helpers up: each run takes its own with it.
TEST(ProcessRunner, RepeatedRunsLeaveNoHelpers) {
    Sandbox box;
    const QString dir = box.makeDir(QStringLiteral("pids"));
    QList<qint64> all;
    for (int i = 0; i < 3; ++i) {
        const auto out = runAndWait(
            shRequest(QStringLiteral("cd '%1'; setsid sleep 600 & echo $! > %2.pid; echo ok")
                          .arg(dir)
                          .arg(i)));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->standardOutput, QStringLiteral("ok\n"));
        all.push_back(
            testing::readAll(dir + QStringLiteral("/%1.pid").arg(i)).trimmed().toLongLong());
    }
    for (qint64 pid : all)
        EXPECT_TRUE(gone(pid)) << pid;
}

// Two runs at once: the end of one leaves alone what the other still running started, even an
// orphan whose parent has gone, and each helper is gone once the last run that may own it ends.
TEST(ProcessRunner, RunEndLeavesAnotherRunsHelpersAlone) {
    Sandbox box;
    const QString dir = box.makeDir(QStringLiteral("pids"));
    QObject context;
    Catch<Output> longRun;
    ProcessRunner::run(
        shRequest(QStringLiteral("cd '%1'; while [ ! -e go ]; do sleep 0.01; done; "
                                 "(setsid sleep 600 & echo $! > long.pid); "
                                 "while [ ! -e stop ]; do sleep 0.01; done; echo long")
                      .arg(dir)),
        &context, longRun.callback());
    QTest::qWait(100);
    const auto shortOut = runAndWait(
        shRequest(QStringLiteral("cd '%1'; touch go; while [ ! -s long.pid ]; do sleep 0.01; done; "
                                 "setsid sleep 600 & echo $! > short.pid; echo short")
                      .arg(dir)));
    ASSERT_TRUE(shortOut);
    EXPECT_EQ(shortOut->standardOutput, QStringLiteral("short\n"));
    const qint64 longHelper =
        testing::readAll(dir + QStringLiteral("/long.pid")).trimmed().toLongLong();
    const qint64 shortHelper =
        testing::readAll(dir + QStringLiteral("/short.pid")).trimmed().toLongLong();
    ASSERT_GT(longHelper, 0);
    ASSERT_GT(shortHelper, 0);
    EXPECT_FALSE(testing::processEnded(longHelper));
    EXPECT_FALSE(longRun.caught());

    QFile stop(dir + QStringLiteral("/stop"));
    ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
    stop.close();
    const auto longOut = longRun.wait();
    ASSERT_TRUE(longOut);
    EXPECT_EQ(longOut->standardOutput, QStringLiteral("long\n"));
    EXPECT_TRUE(gone(longHelper));
    EXPECT_TRUE(gone(shortHelper));
}

// Both pipes drained at once: a program filling both with megabytes finishes with all of it.
TEST(ProcessRunner, KeepsMegabytesOfOutputOnBothStreams) {
    const auto out = runAndWait(shRequest(QStringLiteral(
        "head -c 3000000 /dev/zero | tr '\\0' o & head -c 5000000 /dev/zero | tr '\\0' e >&2; "
        "wait")));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0);
    EXPECT_FALSE(out->timedOut);
    EXPECT_EQ(out->standardOutput.size(), 3000000);
    EXPECT_EQ(out->standardError.size(), 5000000);
    EXPECT_EQ(out->standardError.count(QLatin1Char('e')), 5000000);
}

// With an output bound, a program printing without end is ended at the bound instead of filling
// memory until its time limit; what came first is kept, and below the bound nothing changes.
TEST(ProcessRunner, OutputBoundEndsAProgramThatPrintsWithoutEnd) {
    auto request = shRequest(QStringLiteral("yes velmora"), 120s);
    request.maxOutputBytes = 64 * 1024;
    const auto flood = runAndWait(request, 60000);
    ASSERT_TRUE(flood);
    EXPECT_TRUE(flood->outputCapped);
    EXPECT_FALSE(flood->timedOut);
    EXPECT_EQ(flood->standardOutput.size(), 64 * 1024);
    EXPECT_TRUE(flood->standardOutput.startsWith(QStringLiteral("velmora\nvelmora\n")));

    auto small = shRequest(QStringLiteral("echo out; echo err >&2"));
    small.maxOutputBytes = 64 * 1024;
    const auto fine = runAndWait(small);
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, (Output{0, QStringLiteral("out\n"), QStringLiteral("err\n"), false, false}));
}

// A receiver that goes away mid-run takes the program and its helpers with it and is never
// called.
TEST(ProcessRunner, DestroyedContextKillsTheProgramAndDropsTheResult) {
    Sandbox box;
    const QString pidFile = box.path(QStringLiteral("program.pid"));
    const QString helperFile = box.path(QStringLiteral("helper.pid"));
    auto context = std::make_unique<QObject>();
    Catch<Output> result;
    ProcessRunner::run(shRequest(QStringLiteral("setsid sleep 600 & echo $! > '%2'; "
                                                "echo $$ > '%1'; exec sleep 30")
                                     .arg(pidFile, helperFile)),
                       context.get(), result.callback());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !testing::readAll(pidFile).trimmed().isEmpty(); }, 10000));
    const qint64 pid = testing::readAll(pidFile).trimmed().toLongLong();
    const qint64 helper = testing::readAll(helperFile).trimmed().toLongLong();
    ASSERT_GT(helper, 0);
    context.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return testing::processEnded(pid); }, 10000));
    EXPECT_TRUE(gone(helper));
    QCoreApplication::processEvents();
    EXPECT_EQ(result.calls(), 0);
}

}  // namespace
}  // namespace velmora
