/*
 * Runs OnAir against a real PipeWire and WirePlumber, started as child processes whose sockets and
 * state live in a temporary folder. The test points its own PIPEWIRE_RUNTIME_DIR at that folder
 * and enables OnAir before the server exists, so the first connection comes from the retry. A
 * pw-record process then supplies the recording, and waits that process events let OnAir's
 * main-thread work run. Where a tool is absent or a server cannot start, the test is skipped, not
 * failed.
 */
#include "companion/desktop/on_air.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "companion/desktop/testing/private_bus.h"

namespace velmora {
namespace {

// A PipeWire with WirePlumber of the test's own: their sockets and state in a temporary
// folder, a session bus of their own for WirePlumber, and a null source to record from.
class OwnPipeWire {
  public:
    // Only the child processes get this environment. The test process itself still has to set
    // PIPEWIRE_RUNTIME_DIR for OnAir.
    OwnPipeWire() {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        env.remove(QStringLiteral("DISPLAY"));
    }
    ~OwnPipeWire() { stop(); }
    // Names the first tool not found, or returns an empty string when all four are there. Static,
    // so that the test can ask before it starts a bus.
    static QString missing() {
        for (const char* tool : {"pipewire", "wireplumber", "pw-cli", "pw-record"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QString::fromLatin1(tool) + QStringLiteral(" is not installed");
        return {};
    }
    // Starts both and makes the null source; the reason when that fails.
    QString start() {
        if (!bus.isRunning())
            return QStringLiteral("dbus-daemon did not start");
        for (const auto& [p, name] :
             {std::pair{&pipewire, "pipewire"}, std::pair{&wireplumber, "wireplumber"}}) {
            p->setProcessEnvironment(env);
            // With stderr merged in, the readAll() below can tell why pipewire ended.
            p->setProcessChannelMode(QProcess::MergedChannels);
            p->start(QString::fromLatin1(name), {});
            if (!p->waitForStarted(10000))
                return QString::fromLatin1(name) + QStringLiteral(" does not start: ") +
                       p->errorString();
        }
        QString said;
        // pipewire may have started without listening yet, so pw-cli is run again until the node
        // is made. object.linger=true lets the node outlive the pw-cli that created it.
        const bool made = QTest::qWaitFor(
            [&] {
                QProcess cli;
                cli.setProcessEnvironment(env);
                cli.setProcessChannelMode(QProcess::MergedChannels);
                cli.start(
                    QStringLiteral("pw-cli"),
                    {QStringLiteral("create-node"), QStringLiteral("adapter"),
                     QStringLiteral("{ factory.name=support.null-audio-sink node.name=nullsrc "
                                    "media.class=Audio/Source/Virtual object.linger=true "
                                    "audio.position=[MONO] }")});
                cli.waitForFinished(10000);
                said = QString::fromLocal8Bit(cli.readAll());
                // True here only ends the wait early. The state check after the wait reports it as
                // a failure.
                if (pipewire.state() != QProcess::Running)
                    return true;
                // "rror" matches both "Error" and "error"; output with either counts as a failure
                // even when the exit code is 0.
                return cli.exitCode() == 0 && !said.contains(QStringLiteral("rror"));
            },
            20000);
        if (pipewire.state() != QProcess::Running)
            return QStringLiteral("pipewire ended: ") + QString::fromLocal8Bit(pipewire.readAll());
        if (!made)
            return QStringLiteral("no null source: ") + said;
        return {};
    }
    void stop() {
        // Clients go before the server. A process that is not running is passed over at once, so
        // the destructor may call this again after the test did.
        for (QProcess* p : {&record, &wireplumber, &pipewire}) {
            p->kill();
            p->waitForFinished(10000);
        }
    }
    bool startRecording() {
        record.setProcessEnvironment(env);
        record.start(QStringLiteral("pw-record"),
                     {QStringLiteral("--target"), QStringLiteral("nullsrc"),
                      dir.filePath(QStringLiteral("out.wav"))});
        // This tells only that the process exists, not that its stream runs; the test therefore
        // waits for live() afterwards.
        return record.waitForStarted(10000);
    }
    void stopRecording() {
        record.terminate();
        if (!record.waitForFinished(10000)) {
            record.kill();
            record.waitForFinished(10000);
        }
    }

    // Members are destroyed from the last to the first, so the processes go before the bus and the
    // folder they use.
    QTemporaryDir dir;
    testing::PrivateBus bus;
    QProcessEnvironment env;
    QProcess pipewire;
    QProcess wireplumber;
    QProcess record;
};

TEST(OnAirTest, ARecordingTurnsItOnAndItsEndOffAndARestartedPipeWireIsFollowedAgain) {
    if (const QString why = OwnPipeWire::missing(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    auto pw = std::make_unique<OwnPipeWire>();
    ASSERT_TRUE(pw->dir.isValid());
    // This process finds the test's PipeWire as the companion finds the person's.
    const QByteArray before = qgetenv("PIPEWIRE_RUNTIME_DIR");
    // Must come before setEnabled(true), which may connect at once. The guard below restores the
    // old value on an early return too.
    qputenv("PIPEWIRE_RUNTIME_DIR", QFile::encodeName(pw->dir.path()));
    auto restore = qScopeGuard([&] {
        if (before.isEmpty())
            qunsetenv("PIPEWIRE_RUNTIME_DIR");
        else
            qputenv("PIPEWIRE_RUNTIME_DIR", before);
    });

    // Declared before onAir, whose sink writes to it, so that it outlives onAir.
    std::vector<bool> said;
    OnAir onAir([&](bool live) { said.push_back(live); });
    onAir.setEnabled(true);  // before PipeWire runs: it is tried again until it does
    if (const QString why = pw->start(); !why.isEmpty())
        GTEST_SKIP() << "PipeWire cannot run here: " << why.toStdString();
    // The null source is of class Audio/Source/Virtual; without a recorder it is no recording.
    EXPECT_FALSE(onAir.live());

    ASSERT_TRUE(pw->startRecording());
    ASSERT_TRUE(QTest::qWaitFor([&] { return onAir.live(); }, 30000));
    // Only the programs the person named count.
    onAir.setPrograms({QStringLiteral("someone-else")});
    // Checked without a wait: setPrograms() has to judge the running programs again before it
    // returns.
    EXPECT_FALSE(onAir.live());
    onAir.setPrograms({QStringLiteral("pw-record")});
    EXPECT_TRUE(onAir.live());
    pw->stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !onAir.live(); }, 30000));
    // One entry per change: the recording starts (true), "someone-else" does not match (false),
    // "pw-record" does (true), the recording ends (false).
    EXPECT_EQ(said, (std::vector<bool>{true, false, true, false}));

    // PipeWire goes away and comes back.
    pw->stop();
    QCoreApplication::processEvents();
    if (const QString why = pw->start(); !why.isEmpty())
        GTEST_SKIP() << "PipeWire does not start a second time here: " << why.toStdString();
    ASSERT_TRUE(pw->startRecording());
    ASSERT_TRUE(QTest::qWaitFor([&] { return onAir.live(); }, 30000));
    // The recording still runs here, so live() must fall because of the switch alone.
    onAir.setEnabled(false);
    EXPECT_FALSE(onAir.live());
}

}  // namespace
}  // namespace velmora
