// End-to-end tests of spoken requests: the real velmora with fake agents, driven by velmora-device.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A child process whose standard output is read line by line.
class Child {
  public:
    Child(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, args);
        m_process.waitForStarted(10000);
    }
    ~Child() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    void writeLine(const std::string& line) {
        m_process.write(QByteArray::fromStdString(line + "\n"));
    }
    void send(const WireMessage& message) {
        auto line = WireCoding::encode(message);
        ASSERT_TRUE(line);
        writeLine(*line);
    }

    // Reads what has arrived; true once `done` holds.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
        return QTest::qWaitFor(
            [&] {
                while (m_process.canReadLine())
                    m_lines.push_back(m_process.readLine().trimmed().toStdString());
                return done();
            },
            timeoutMs);
    }
    // The statuses received for one spoken request, in order.
    std::vector<VoiceStatus> statusesFor(const Uuid& id) const {
        std::vector<VoiceStatus> statuses;
        for (const auto& line : m_lines) {
            auto m = WireCoding::decode(line);
            if (const auto* u = m ? m->as<WireMessage::VoiceStatusUpdate>() : nullptr;
                u && u->id == id)
                statuses.push_back(u->status);
        }
        return statuses;
    }
    bool waitForStatuses(const Uuid& id, std::size_t count) {
        return waitUntil([&] { return statusesFor(id).size() >= count; });
    }
    bool greeted() const {
        return std::any_of(m_lines.begin(), m_lines.end(), [](const std::string& l) {
            auto m = WireCoding::decode(l);
            return m && m->as<WireMessage::Snapshot>();
        });
    }

  private:
    QProcess m_process;
    std::vector<std::string> m_lines;
};

WireMessage voice(const Uuid& id, const std::string& transcript) {
    return WireMessage{WireMessage::Voice{id, transcript}};
}

// The real companion with its agents in $HOME/bin, first on PATH. Its time limits are the
// defaults, so every fake agent answers at once or when the test lets it.
class VoiceAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("PATH"),
                   dir.filePath(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        QDir().mkpath(dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("VELMORA_PEER_ADDRESS"), QStringLiteral("127.0.0.1"));
        peerPort = freePort();
        env.insert(QStringLiteral("VELMORA_PEER_PORT"), QString::number(peerPort));
        env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(freePort()));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("VELMORA_LOG_PRIVATE"));
    }

    // The companion, with the settings the user chose.
    std::unique_ptr<Child> startCompanion(const QByteArray& settings) {
        QDir().mkpath(dir.filePath(QStringLiteral("config/Velmora")));
        QFile conf(dir.filePath(QStringLiteral("config/Velmora/Velmora.conf")));
        EXPECT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\n" + settings);
        conf.close();
        auto c = std::make_unique<Child>(QStringLiteral(VELMORA_BINARY),
                                         QStringList{QStringLiteral("--headless")}, env);
        // Running once its control socket answers.
        EXPECT_TRUE(QTest::qWaitFor([&] { return command({QStringLiteral("devices")}).first == 0; },
                                    20000));
        return c;
    }

    // A device the user has allowed, connected and greeted.
    std::unique_ptr<Child> admittedDevice(const QString& id) {
        auto device = std::make_unique<Child>(
            QStringLiteral(VELMORA_DEVICE_BINARY),
            QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(peerPort),
                        QStringLiteral("--id"), id, QStringLiteral("--name"),
                        QStringLiteral("Desk ") + id, QStringLiteral("--identity"),
                        dir.filePath(QStringLiteral("device-") + id)},
            env);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return command({QStringLiteral("devices")})
                           .second.find("  " + id.toStdString() + "\tDesk") != std::string::npos;
            },
            20000));
        EXPECT_EQ(command({QStringLiteral("allow"), id}).first, 0);
        EXPECT_TRUE(device->waitUntil([&] { return device->greeted(); }));
        return device;
    }

    std::pair<int, std::string> command(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(VELMORA_BINARY), args);
        p.waitForFinished(20000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                p.readAll().toStdString()};
    }

    void agent(const char* name, const QByteArray& body) {
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        QFile f(dir.filePath(QStringLiteral("bin/") + QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QByteArray read(const char* name) const {
        QFile f(dir.filePath(QLatin1String(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    int runs() const { return static_cast<int>(read("runs").count('\n')); }

    QTemporaryDir dir;
    QProcessEnvironment env;
    quint16 peerPort = 0;
};

// The transcript reaches the agent as data only: quotes, $(...), backticks and line breaks in it
// are never run by a shell. A repeated request id gets thinking again and no second run.
TEST_F(VoiceAppTest, SpokenRequestIsAnsweredByTheChosenAgent) {
    // Like codex: progress on standard output, the answer in the reply file.
    agent("codex",
          "echo run >> \"$HOME/runs\"; printf '%s' \"$VELMORA_PROMPT\" > \"$HOME/prompt\"; "
          "echo 'thinking hard...'; printf '**Added** it\\n' > \"$VELMORA_REPLY_FILE\"");
    auto companion = startCompanion("voiceAgent=codex\n");
    auto device = admittedDevice(QStringLiteral("desk"));

    const std::string words =
        "add \"milk\" $(touch pwned) `touch pwned2`; touch pwned3 'it''s'\nand bread";
    const Uuid id = Uuid::random();
    device->send(voice(id, "  " + words + "\n"));
    ASSERT_TRUE(device->waitForStatuses(id, 2));
    EXPECT_EQ(device->statusesFor(id),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::reply("Added it")}));
    EXPECT_TRUE(read("prompt").endsWith("\n\nThe user said: " + QByteArray::fromStdString(words)));
    QDirIterator anywhere(dir.path(), {QStringLiteral("pwned*")}, QDir::Files,
                          QDirIterator::Subdirectories);
    EXPECT_FALSE(anywhere.hasNext()) << anywhere.next().toStdString();

    device->send(voice(id, words));
    const Uuid next = Uuid::random();
    device->send(voice(next, "and eggs"));
    ASSERT_TRUE(device->waitForStatuses(next, 2));
    EXPECT_EQ(device->statusesFor(id),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::reply("Added it"),
                           VoiceStatus::thinking()}));
    EXPECT_EQ(runs(), 2);
}

// Only one agent runs at a time: another device asking meanwhile is told BUSY at once, and the
// first still gets its answer.
TEST_F(VoiceAppTest, ARequestWhileAnotherRunsIsAnsweredBusy) {
    agent("claude",
          "echo run >> \"$HOME/runs\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done; "
          "echo 'All done'");
    auto companion = startCompanion("voiceAgent=claude\n");
    auto first = admittedDevice(QStringLiteral("first"));
    auto second = admittedDevice(QStringLiteral("second"));

    const Uuid slow = Uuid::random();
    first->send(voice(slow, "do the slow thing"));
    ASSERT_TRUE(first->waitForStatuses(slow, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs() == 1; }, 30000)) << "the agent started";

    const Uuid meanwhile = Uuid::random();
    second->send(voice(meanwhile, "and this too"));
    ASSERT_TRUE(second->waitForStatuses(meanwhile, 2));
    EXPECT_EQ(second->statusesFor(meanwhile),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::error("BUSY")}));

    QFile go(dir.filePath(QStringLiteral("go")));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(first->waitForStatuses(slow, 2));
    EXPECT_EQ(first->statusesFor(slow),
              (std::vector{VoiceStatus::thinking(), VoiceStatus::reply("All done")}));
    EXPECT_TRUE(second->statusesFor(slow).empty());
    EXPECT_EQ(runs(), 1);
}

}  // namespace
}  // namespace velmora
