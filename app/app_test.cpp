// End-to-end tests of the velmora executable: the real binary, driven by velmora-device over the
// real link on 127.0.0.1 and by its own control commands.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "kit/model/deck_json.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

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
    QProcess& process() { return m_process; }
    void writeLine(const std::string& line) {
        m_process.write(QByteArray::fromStdString(line + "\n"));
    }

    // Waits for a line of output that satisfies `match` and returns it.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           int timeoutMs = 20000) {
        std::optional<std::string> found;
        (void)QTest::qWaitFor(
            [&] {
                while (m_process.canReadLine()) {
                    std::string line = m_process.readLine().trimmed().toStdString();
                    m_lines.push_back(line);
                    if (!found && match(line))
                        found = line;
                }
                return found.has_value();
            },
            timeoutMs);
        return found;
    }
    const std::vector<std::string>& lines() const { return m_lines; }

  private:
    QProcess m_process;
    std::vector<std::string> m_lines;
};

std::optional<std::int64_t> snapshotRevision(const std::string& line) {
    auto doc = json::parse(line);
    if (!doc || !doc->is_object() || !doc->contains("msg") || !(*doc)["msg"].contains("snapshot"))
        return std::nullopt;
    return (*doc)["msg"]["snapshot"]["_0"]["revision"].get<std::int64_t>();
}

std::string addTaskOps(int n) {
    const std::string id = Uuid::random().string();
    return R"({"v":1,"msg":{"ops":{"_0":[{"add":{"id":")" + id + R"(","title":"Task )" +
           std::to_string(n) + R"(","makeCurrent":true,"at":)" + std::to_string(1797403578000 + n) +
           "}}]}}}";
}

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        QDir().mkpath(dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("VELMORA_PEER_ADDRESS"), QStringLiteral("127.0.0.1"));
        peerPort = freePort();
        env.insert(QStringLiteral("VELMORA_PEER_PORT"), QString::number(peerPort));
        mcpPort = freePort();
        env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(mcpPort));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }

    std::unique_ptr<Child> startCompanion() {
        auto c = std::make_unique<Child>(QStringLiteral(VELMORA_BINARY),
                                         QStringList{QStringLiteral("--headless")}, env);
        // Running once its control socket answers.
        EXPECT_TRUE(QTest::qWaitFor([&] { return command({QStringLiteral("devices")}).first == 0; },
                                    20000));
        return c;
    }

    std::unique_ptr<Child> startDevice(const QString& id) {
        return std::make_unique<Child>(
            QStringLiteral(VELMORA_DEVICE_BINARY),
            QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(peerPort),
                        QStringLiteral("--id"), id, QStringLiteral("--name"),
                        QStringLiteral("Desk ") + id, QStringLiteral("--identity"),
                        dir.filePath(QStringLiteral("device-") + id)},
            env);
    }

    // Runs `velmora ARGS` to completion: exit code and everything it printed.
    std::pair<int, std::string> command(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(VELMORA_BINARY), args);
        p.waitForFinished(20000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                p.readAll().toStdString()};
    }

    void admit(const QString& id) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return command({QStringLiteral("devices")})
                           .second.find("  " + id.toStdString() + "\tDesk") != std::string::npos;
            },
            20000));
        auto [code, text] = command({QStringLiteral("allow"), id});
        ASSERT_EQ(code, 0) << text;
    }

    std::optional<DeckState> savedState() {
        QFile f(dir.filePath(QStringLiteral("data/Velmora/state.json")));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        auto doc = json::parse(f.readAll().toStdString());
        if (!doc)
            return std::nullopt;
        auto s = decodeDeckState(*doc, json::DateForm::Iso8601);
        return s ? std::optional<DeckState>(*s) : std::nullopt;
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
    quint16 peerPort = 0;
    quint16 mcpPort = 0;
};

// One HTTP request to the MCP endpoint over a fresh connection; the body of the response.
std::optional<Json> postMcp(quint16 port, const Json& body) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return std::nullopt;
    const QByteArray payload = QByteArray::fromStdString(body.dump());
    socket.write(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: " +
        QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    QByteArray response;
    while (socket.waitForReadyRead(10000))
        response += socket.readAll();
    response += socket.readAll();
    const auto split = response.indexOf("\r\n\r\n");
    if (split < 0)
        return std::nullopt;
    return json::parse(response.mid(split + 4).toStdString());
}

TEST_F(AppTest, HelpVersionAndBadArguments) {
    EXPECT_EQ(command({QStringLiteral("--help")}).first, 0);
    EXPECT_NE(command({QStringLiteral("--version")}).second.find("velmora "), std::string::npos);
    EXPECT_EQ(command({QStringLiteral("--frobnicate")}).first, 2);
    EXPECT_EQ(command({QStringLiteral("allow")}).first, 2);
    auto [code, text] = command({QStringLiteral("devices")});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("Velmora is not running."), std::string::npos) << text;
}

TEST_F(AppTest, DevicesAreAdmittedByTheUserAndKeptInSync) {
    auto companion = startCompanion();
    EXPECT_EQ(command({QStringLiteral("--headless")}).first,
              1);  // a second companion refuses to run

    auto one = startDevice(QStringLiteral("one"));
    auto two = startDevice(QStringLiteral("two"));
    admit(QStringLiteral("one"));
    admit(QStringLiteral("two"));
    // velmora-device says hello once connected; the companion answers with a snapshot.
    ASSERT_TRUE(one->waitForLine([](const std::string& l) { return snapshotRevision(l) == 0; }));
    ASSERT_TRUE(two->waitForLine([](const std::string& l) { return snapshotRevision(l) == 0; }));

    one->writeLine(addTaskOps(1));
    ASSERT_TRUE(one->waitForLine([](const std::string& l) { return snapshotRevision(l) == 1; }));
    ASSERT_TRUE(two->waitForLine([](const std::string& l) { return snapshotRevision(l) == 1; }));

    auto [code, text] = command({QStringLiteral("devices")});
    EXPECT_NE(text.find("one\tDesk one\tallowed\tconnected"), std::string::npos) << text;
    EXPECT_EQ(command({QStringLiteral("forget"), QStringLiteral("nobody")}).first, 1);
    EXPECT_EQ(command({QStringLiteral("disconnect"), QStringLiteral("two")}).first, 0);
    ASSERT_TRUE(two->waitForLine(
        [](const std::string& l) { return l.find("\"event\":\"lost\"") != std::string::npos; }));

    companion->process().terminate();
    ASSERT_TRUE(companion->process().waitForFinished(20000));
    EXPECT_EQ(companion->process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(companion->process().exitCode(), 0);
    auto saved = savedState();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->revision, 1);
    EXPECT_EQ(saved->current()->title, "Task 1");

    // A restart keeps the state and the device's admission: it gets straight back in.
    companion = startCompanion();
    ASSERT_TRUE(
        one->waitForLine([](const std::string& l) { return snapshotRevision(l) == 1; }, 30000));
}

TEST_F(AppTest, AgentsChangeTasksThroughTheEndpointAndDevicesSeeIt) {
    auto companion = startCompanion();
    auto device = startDevice(QStringLiteral("one"));
    admit(QStringLiteral("one"));
    ASSERT_TRUE(device->waitForLine([](const std::string& l) { return snapshotRevision(l) == 0; }));

    auto init = postMcp(mcpPort, {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "initialize"},
                                  {"params",
                                   {{"protocolVersion", "2025-06-18"},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-06-18");
    auto added = postMcp(
        mcpPort, {{"jsonrpc", "2.0"},
                  {"id", "a"},
                  {"method", "tools/call"},
                  {"params", {{"name", "add_task"}, {"arguments", {{"title", "Buy milk"}}}}}});
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["id"], "a");
    EXPECT_EQ((*added)["result"]["isError"], false);
    const std::string text = (*added)["result"]["content"][0]["text"].get<std::string>();
    EXPECT_EQ(text.rfind("Added \"Buy milk\" (id ", 0), 0u) << text;
    ASSERT_TRUE(device->waitForLine([](const std::string& l) { return snapshotRevision(l) == 1; }));

    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_NE(status.find("MCP endpoint: Listening on 127.0.0.1:" + std::to_string(mcpPort)),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("Connected devices: Desk one"), std::string::npos) << status;
}

TEST_F(AppTest, ATakenEndpointPortIsReportedAndTheRestRuns) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, mcpPort));
    auto companion = startCompanion();
    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find("MCP endpoint: Port " + std::to_string(mcpPort) + " unavailable"),
              std::string::npos)
        << status;
    auto device = startDevice(QStringLiteral("one"));
    admit(QStringLiteral("one"));
    ASSERT_TRUE(device->waitForLine([](const std::string& l) { return snapshotRevision(l) == 0; }));
}

// The companion killed at random moments while a device keeps changing the state: state.json
// always reads, and never holds an older revision than a device was shown before the kill.
TEST_F(AppTest, StateSurvivesBeingKilledAtAnyMoment) {
    auto companion = startCompanion();
    auto device = startDevice(QStringLiteral("steady"));
    admit(QStringLiteral("steady"));
    ASSERT_TRUE(
        device->waitForLine([](const std::string& l) { return snapshotRevision(l).has_value(); }));

    const int cycles = 8;
    int n = 0;
    std::int64_t lastSeen = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        // Changes go out back to back; the kill lands somewhere among them.
        const int sends = 5 + static_cast<int>(QRandomGenerator::global()->bounded(40));
        for (int i = 0; i < sends; ++i) {
            device->writeLine(addTaskOps(++n));
            if (i % 5 == 0)
                QTest::qWait(static_cast<int>(QRandomGenerator::global()->bounded(30)));
        }
        QTest::qWait(static_cast<int>(QRandomGenerator::global()->bounded(150)));
        companion->process().kill();
        companion->process().waitForFinished(10000);
        // Everything the device printed before the kill.
        device->waitForLine([](const std::string&) { return false; }, 300);
        for (const auto& line : device->lines()) {
            if (auto r = snapshotRevision(line))
                lastSeen = std::max(lastSeen, *r);
        }
        auto saved = savedState();
        ASSERT_TRUE(saved) << "state.json does not read after a kill";
        EXPECT_GE(saved->revision, lastSeen);

        companion = startCompanion();
        // The device comes back by itself and is shown the restored state.
        const auto before = device->lines().size();
        ASSERT_TRUE(device->waitForLine(
            [&](const std::string& l) {
                return snapshotRevision(l).has_value() && device->lines().size() > before;
            },
            30000));
    }
    std::printf("kill cycles: %d, last revision seen: %lld\n", cycles,
                static_cast<long long>(lastSeen));
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
