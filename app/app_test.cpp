// End-to-end tests of the velmora executable: the real binary, driven by velmora-device over the
// real link on 127.0.0.1 and by its own control commands.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/testing/app_testing.h"
#include "kit/model/deck_json.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using apptest::Child;
using apptest::postMcp;
using apptest::snapshotRevision;
using json::Json;

std::string addTaskOps(int n) {
    const std::string id = Uuid::random().string();
    return R"({"v":1,"msg":{"ops":{"_0":[{"add":{"id":")" + id + R"(","title":"Task )" +
           std::to_string(n) + R"(","makeCurrent":true,"at":)" + std::to_string(1797403578000 + n) +
           "}}]}}}";
}

using AppTest = apptest::CompanionFixture;

TEST_F(AppTest, HelpVersionAndBadArguments) {
    EXPECT_EQ(command({QStringLiteral("--help")}).first, 0);
    EXPECT_NE(command({QStringLiteral("--version")}).second.find("velmora "), std::string::npos);
    EXPECT_EQ(command({QStringLiteral("--frobnicate")}).first, 2);
    EXPECT_EQ(command({QStringLiteral("allow")}).first, 2);
    auto [code, text] = command({QStringLiteral("devices")});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("Velmora is not running."), std::string::npos) << text;
}

// A second companion stops at the control socket, before it reads or writes any file, makes a
// TLS identity, listens or advertises: here its own folders stay empty.
TEST_F(AppTest, ASecondCompanionTouchesNothing) {
    auto companion = startCompanion();
    const QProcessEnvironment first = env;
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("second-data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("second-config")));
    auto [code, text] = command({QStringLiteral("--headless")});
    env = first;
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("Velmora is already running."), std::string::npos) << text;
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("second-data"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("second-config"))));
    EXPECT_EQ(command({QStringLiteral("status")}).first, 0);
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
    ASSERT_TRUE(one->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 0; }));
    ASSERT_TRUE(two->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 0; }));

    one->writeLine(addTaskOps(1));
    ASSERT_TRUE(one->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 1; }));
    ASSERT_TRUE(two->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 1; }));

    auto [code, text] = command({QStringLiteral("devices")});
    EXPECT_NE(text.find("one\tDesk one\tallowed\tconnected"), std::string::npos) << text;
    EXPECT_EQ(command({QStringLiteral("forget"), QStringLiteral("nobody")}).first, 1);
    EXPECT_EQ(command({QStringLiteral("disconnect"), QStringLiteral("two")}).first, 0);
    ASSERT_TRUE(two->waitForNewLine(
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
        one->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 1; }, 30000));
}

TEST_F(AppTest, AgentsChangeTasksThroughTheEndpointAndDevicesSeeIt) {
    auto companion = startCompanion();
    auto device = startDevice(QStringLiteral("one"));
    admit(QStringLiteral("one"));
    ASSERT_TRUE(
        device->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 0; }));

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
    ASSERT_TRUE(
        device->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 1; }));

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
    ASSERT_TRUE(
        device->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 0; }));
}

// The companion killed at random moments while a device keeps changing the state: state.json
// always reads, and never holds an older revision than a device was shown before the kill.
TEST_F(AppTest, StateSurvivesBeingKilledAtAnyMoment) {
    auto companion = startCompanion();
    auto device = startDevice(QStringLiteral("steady"));
    admit(QStringLiteral("steady"));
    ASSERT_TRUE(device->waitForNewLine(
        [](const std::string& l) { return snapshotRevision(l).has_value(); }));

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
        device->waitForNewLine([](const std::string&) { return false; }, 300);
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
        ASSERT_TRUE(device->waitForNewLine(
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
