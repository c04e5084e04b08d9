#include "companion/voice/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <memory>

#include "companion/voice/testing/voice_testing.h"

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

// A receiver that goes away mid-run takes the program with it and is never called.
TEST(ProcessRunner, DestroyedContextKillsTheProgramAndDropsTheResult) {
    Sandbox box;
    const QString pidFile = box.path(QStringLiteral("program.pid"));
    auto context = std::make_unique<QObject>();
    Catch<Output> result;
    ProcessRunner::run(shRequest(QStringLiteral("echo $$ > '%1'; exec sleep 30").arg(pidFile)),
                       context.get(), result.callback());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !testing::readAll(pidFile).trimmed().isEmpty(); }, 10000));
    const qint64 pid = testing::readAll(pidFile).trimmed().toLongLong();
    context.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return testing::processEnded(pid); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(result.calls(), 0);
}

}  // namespace
}  // namespace velmora
