// End-to-end tests of the velmora executable: the real binary, driven by velmora-device over the
// real link on 127.0.0.1 and by its own control commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "app/testing/app_testing.h"
#include "companion/desktop/testing/private_bus.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/deck_json.h"
#include "kit/model/json_support.h"
#include "kit/wire/wire_coding.h"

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
    for (const char* version : {"--version", "-v"})
        EXPECT_EQ(command({QLatin1String(version)}),
                  std::pair(0, std::string("velmora " VELMORA_VERSION "\n")));
    // A command line it cannot read is one line that says why and points to --help.
    for (const QStringList& bad : {
             QStringList{QStringLiteral("--frobnicate")},
             QStringList{QStringLiteral("allow")},
             QStringList{QStringLiteral("status"), QStringLiteral("now")},
             QStringList{QStringLiteral("frobnicate")},
             QStringList{QStringLiteral("setup"), QStringLiteral("--frobnicate")},
         }) {
        const auto [code, text] = command(bad);
        EXPECT_EQ(code, 2) << text;
        EXPECT_TRUE(text.starts_with("velmora: ") && text.ends_with(" (see velmora --help)\n") &&
                    std::count(text.begin(), text.end(), '\n') == 1)
            << text;
    }
    // Without a companion every command says so, and how to start one.
    for (const QStringList& args :
         {QStringList{QStringLiteral("status")}, QStringList{QStringLiteral("devices")},
          QStringList{QStringLiteral("allow"), QStringLiteral("Kitchen")},
          QStringList{QStringLiteral("ask"), QStringLiteral("hello")}}) {
        auto [code, text] = command(args);
        EXPECT_EQ(code, 1);
        EXPECT_NE(text.find("velmora: Velmora is not running. Start it with `velmora` (or "
                            "`systemctl --user start velmora`).\n"),
                  std::string::npos)
            << text;
    }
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
    EXPECT_EQ(code, 3);
    EXPECT_NE(text.find("Velmora is already running."), std::string::npos) << text;
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("second-data"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("second-config"))));
    EXPECT_EQ(command({QStringLiteral("status")}).first, 0);
}

// The control socket's path follows the environment; the data folder's lock does not. A second
// companion on the same folder, started where XDG_RUNTIME_DIR and TMPDIR differ (so its control
// socket would not collide), stops at the lock without touching the files, and `velmora status`
// from that environment finds the running companion through the folder.
TEST_F(AppTest, OneCompanionPerDataFolderWhateverItsEnvironment) {
    auto companion = startCompanion();
    const auto added = apptest::callTool(mcpPort, "add_task", {{"title", "via-A"}});
    ASSERT_TRUE(added && !added->isError);
    const QProcessEnvironment first = env;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("other-run")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("other-tmp")));
    env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(apptest::freePort()));
    env.insert(QStringLiteral("VELMORA_PEER_PORT"), QString::number(apptest::freePort()));
    auto [code, text] = command({QStringLiteral("--headless")});
    EXPECT_EQ(code, 3);
    EXPECT_NE(text.find("Velmora is already running."), std::string::npos) << text;
    auto [statusCode, status] = command({QStringLiteral("status")});
    EXPECT_EQ(statusCode, 0) << status;
    EXPECT_EQ(status.find("not running"), std::string::npos) << status;
    env = first;
    const auto state = savedState();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->tasks().size(), 1U);
    EXPECT_EQ(state->tasks().front().title, "via-A");
}

// Without the data folder's lock nothing would keep a second companion off the folder: whatever
// stands in the lock file's place (a link to another file, a dangling link, a folder, a fifo),
// the companion says why and exits with status 1, writes nothing through a link and leaves no
// socket, and `velmora status` says the same sentence.
// An older version's folders (~/.local/share/Velmora, ~/.config/Velmora with Velmora.conf) get
// their new names before the companion reads or locks anything: its tasks, settings and TLS
// identity are the ones it had, and the move is said the first time only. While an older
// companion holds the older folder's lock, nothing moves and this one does not start (status 3).
TEST_F(AppTest, AnOlderVersionsFoldersAreMovedOnFirstStart) {
    const QString oldData = dir.filePath(QStringLiteral("data/Velmora"));
    const QString oldConfig = dir.filePath(QStringLiteral("config/Velmora"));
    ASSERT_TRUE(QDir().mkpath(oldData));
    DeckState seeded;
    seeded.setTasks({DeckTask(Uuid::random(), "from before", false, Date{1797403578.0})});
    const auto write = [](const QString& path, const QByteArray& contents) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(contents);
    };
    write(oldData + QStringLiteral("/state.json"),
          QByteArray::fromStdString(encodeDeckState(seeded, json::DateForm::Iso8601)->dump(2)));
    write(oldData + QStringLiteral("/companion.lock"), "");
    ASSERT_TRUE(TlsIdentity::loadOrCreate(oldConfig, {}));
    const QByteArray identity = [&] {
        QFile f(oldConfig + QStringLiteral("/peer-identity.pem"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(identity.isEmpty());
    write(oldConfig + QStringLiteral("/Velmora.conf"), "[test]\nkept=1\n");

    {
        const int held =
            ::open(QFile::encodeName(oldData + QStringLiteral("/companion.lock")).constData(),
                   O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        const auto [code, text] = command({QStringLiteral("--headless")});
        ::close(held);
        EXPECT_EQ(code, 3);
        EXPECT_NE(text.find("an older version runs on " + oldData.toStdString()), std::string::npos)
            << text;
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("data/velmora"))));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("config/velmora"))));
    }

    for (const bool first : {true, false}) {
        auto companion = startCompanion();
        const auto listed = apptest::callTool(mcpPort, "list_tasks", Json::object());
        ASSERT_TRUE(listed && !listed->isError);
        EXPECT_NE(listed->text.find("from before"), std::string::npos) << listed->text;
        companion->process().terminate();
        ASSERT_TRUE(companion->process().waitForFinished(10000));
        const std::string said = companion->process().readAllStandardError().toStdString();
        EXPECT_EQ(said.find("moved " + oldData.toStdString()) != std::string::npos, first) << said;
        EXPECT_EQ(said.find("moved " + oldConfig.toStdString()) != std::string::npos, first)
            << said;
    }
    EXPECT_FALSE(QFileInfo::exists(oldData));
    EXPECT_FALSE(QFileInfo::exists(oldConfig));
    QFile pem(dir.filePath(QStringLiteral("config/velmora/peer-identity.pem")));
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    EXPECT_EQ(pem.readAll(), identity);
    QFile settings(dir.filePath(QStringLiteral("config/velmora/velmora.conf")));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("kept=1"));
}

TEST_F(AppTest, NoCompanionWithoutTheDataFolderLock) {
    const QString folder = dir.filePath(QStringLiteral("data/velmora"));
    const QString lock = folder + QStringLiteral("/companion.lock");
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    const QString target = elsewhere + QStringLiteral("/notes.txt");
    const QString missing = elsewhere + QStringLiteral("/missing");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    {
        QFile notes(target);
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("keep me\n");
    }
    struct Case {
        const char* name;
        std::function<bool()> make;
        const char* why;
    };
    const Case cases[] = {
        {"a link to another file", [&] { return QFile::link(target, lock); }, "is a symbolic link"},
        {"a dangling link", [&] { return QFile::link(missing, lock); }, "is a symbolic link"},
        {"a folder", [&] { return QDir().mkpath(lock); }, "is not a regular file"},
        {"a fifo", [&] { return ::mkfifo(QFile::encodeName(lock).constData(), 0600) == 0; },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(lock);
        QDir(lock).removeRecursively();
        ASSERT_TRUE(c.make());
        const std::string sentence =
            "velmora: Velmora cannot lock its data folder, so it does not run: " +
            lock.toStdString() + " " + c.why + ".";
        auto [code, text] =
            command({QStringLiteral("--headless"), QStringLiteral("--no-advertise")});
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find(sentence), std::string::npos) << text;
        auto [statusCode, status] = command({QStringLiteral("status")});
        EXPECT_EQ(statusCode, 1) << status;
        EXPECT_NE(status.find(sentence), std::string::npos) << status;

        QFile notes(target);
        ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
        EXPECT_EQ(notes.readAll(), "keep me\n");
        EXPECT_FALSE(QFileInfo::exists(missing));
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/state.json")));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("run/velmora/control"))));
    }
    // The lock file back in its place, the companion runs.
    QFile::remove(lock);
    auto companion = startCompanion();
    EXPECT_EQ(command({QStringLiteral("status")}).first, 0);
}

// Under a file-size limit, a save that would go beyond it fails (EFBIG) and is answered like any
// failed save; the limit's signal does not end the companion.
TEST_F(AppTest, AFileSizeLimitFailsTheSaveInsteadOfEndingTheCompanion) {
    apptest::Child companion(
        QStringLiteral("prlimit"),
        {QStringLiteral("--fsize=4096"), QStringLiteral("--"), QStringLiteral(VELMORA_BINARY),
         QStringLiteral("--headless"), QStringLiteral("--no-advertise")},
        env);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return command({QStringLiteral("devices")}).first == 0; }, 30000));
    std::optional<apptest::ToolAnswer> failed;
    for (int i = 0; i < 100 && !failed; ++i) {
        const auto answer = apptest::callTool(
            mcpPort, "add_task",
            {{"title",
              "A task whose title fills the file a little more, number " + std::to_string(i)}});
        ASSERT_TRUE(answer) << "no answer to task " << i;
        if (answer->isError)
            failed = answer;
    }
    ASSERT_TRUE(failed) << "state.json never reached the limit";
    EXPECT_EQ(failed->text.rfind("Nothing changed: couldn't save state.json", 0), 0U)
        << failed->text;
    EXPECT_NE(failed->text.find("File too large"), std::string::npos) << failed->text;
    EXPECT_EQ(companion.process().state(), QProcess::Running);
    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_EQ(code, 0) << status;
    EXPECT_NE(status.find("File too large"), std::string::npos) << status;
}

TEST_F(AppTest, DevicesAreAdmittedByTheUserAndKeptInSync) {
    auto companion = startCompanion();
    EXPECT_EQ(command({QStringLiteral("--headless")}).first,
              3);  // a second companion refuses to run

    auto one = startDevice(QStringLiteral("one"));
    auto two = startDevice(QStringLiteral("two"));
    auto three = startDevice(QStringLiteral("three"));
    admit(QStringLiteral("one"));
    // The words people read: the name in any case, the code as the display shows it; a request
    // can be allowed once its code is made.
    ASSERT_FALSE(requestCode(QStringLiteral("two"), QStringLiteral("Desk two")).empty());
    std::string threeCode = requestCode(QStringLiteral("three"), QStringLiteral("Desk three"));
    ASSERT_FALSE(threeCode.empty());
    std::replace(threeCode.begin(), threeCode.end(), ' ', '-');
    EXPECT_EQ(command({QStringLiteral("allow"), QStringLiteral("DESK TWO")}),
              std::make_pair(0, std::string("Allowed two (Desk two).\n")));
    EXPECT_EQ(command({QStringLiteral("allow"), QString::fromStdString(threeCode)}),
              std::make_pair(0, std::string("Allowed three (Desk three).\n")));
    // velmora-device says hello once connected; the companion answers with a snapshot.
    ASSERT_TRUE(one->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 0; }));
    ASSERT_TRUE(two->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 0; }));

    one->writeLine(addTaskOps(1));
    ASSERT_TRUE(one->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 1; }));
    ASSERT_TRUE(two->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 1; }));

    auto [code, text] = command({QStringLiteral("devices")});
    EXPECT_NE(text.find("one\tDesk one\tallowed\tconnected"), std::string::npos) << text;
    EXPECT_EQ(command({QStringLiteral("forget"), QStringLiteral("nobody")}).first, 1);
    EXPECT_EQ(command({QStringLiteral("disconnect"), QStringLiteral("T")}),
              std::make_pair(1, std::string("velmora: \"T\" could be 2 devices: Desk two (id two), "
                                            "Desk three (id three). Say which by its id (velmora "
                                            "devices lists them).\n")));
    EXPECT_EQ(command({QStringLiteral("disconnect"), QStringLiteral("tw")}).first, 0);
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

// A request's desktop notification follows the request: it goes when the request is decided on
// the command line, and those still shown go when the companion stops.
TEST_F(AppTest, RequestNotificationsGoWithTheirRequests) {
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    testing::RecordingNotificationService service(bus.connect(QStringLiteral("notifications")));
    ASSERT_TRUE(service.isRegistered());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    auto companion = startCompanion();
    auto one = startDevice(QStringLiteral("one"));
    auto two = startDevice(QStringLiteral("two"));
    const auto shownFor = [&](const char* name) -> uint {
        for (const auto& n : service.notifications) {
            if (n.summary.contains(QString::fromUtf8(name)))
                return n.id;
        }
        return 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shownFor("Desk one") != 0 && shownFor("Desk two") != 0; }, 30000));

    ASSERT_EQ(command({QStringLiteral("allow"), QStringLiteral("desk one")}).first, 0);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return service.closed.contains(shownFor("Desk one")); }, 30000));
    EXPECT_FALSE(service.closed.contains(shownFor("Desk two")));

    companion->process().terminate();
    ASSERT_TRUE(companion->waitForExit());
    EXPECT_EQ(companion->process().exitCode(), 0);
    EXPECT_TRUE(service.closed.contains(shownFor("Desk two")));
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
        // Killed before its first batch was saved (a slow start on a busy machine), the
        // companion has written no state.json yet: then no device was shown a change either.
        if (!QFile::exists(dir.filePath(QStringLiteral("data/velmora/state.json")))) {
            EXPECT_EQ(lastSeen, 0) << "a change was shown but state.json was never written";
        } else {
            auto saved = savedState();
            ASSERT_TRUE(saved) << "state.json does not read after a kill";
            EXPECT_GE(saved->revision, lastSeen);
        }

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

// One allowed device sending renames as fast as it can while 300 tasks of 900 characters are
// held: agents keep being answered, what arrives together is saved together, and SIGTERM still
// ends the companion.
TEST_F(AppTest, AFloodingDeviceStarvesNobodyAndSigtermStillEndsTheCompanion) {
    std::vector<Uuid> ids;
    std::vector<DeckTask> tasks;
    for (int i = 0; i < 300; ++i) {
        ids.push_back(Uuid::random());
        tasks.emplace_back(ids.back(), std::string(900, 'a'), false, Date{1797403578.0 + i});
    }
    DeckState seeded;
    seeded.setTasks(std::move(tasks));
    QDir().mkpath(dir.filePath(QStringLiteral("data/velmora")));
    {
        QFile f(dir.filePath(QStringLiteral("data/velmora/state.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            QByteArray::fromStdString(encodeDeckState(seeded, json::DateForm::Iso8601)->dump(2)));
    }
    auto companion = startCompanion();

    const auto identity = TlsIdentity::generate(QStringLiteral("flood"));
    ASSERT_TRUE(identity);
    const QByteArray intro = QByteArray::fromStdString(DeviceIntro{"flood", "Flood"}.encode());
    ASSERT_EQ(testing::RawDisplay(*identity).inviteUntilCode(peerPort, intro).size(), 9u);
    ASSERT_EQ(command({QStringLiteral("allow"), QStringLiteral("flood")}).first, 0);
    testing::RawDevice device(*identity);
    ASSERT_TRUE(device.connectTo(peerPort));
    ASSERT_EQ(device.invite(intro), FrameKind::Accept);

    long long sent = 0;
    double lastAt = 0;
    QSslSocket& socket = device.socket();
    const auto flood = [&] {
        for (int burst = 0; burst < 64; ++burst) {
            if (socket.state() != QAbstractSocket::ConnectedState ||
                socket.bytesToWrite() + socket.encryptedBytesToWrite() > 1024 * 1024)
                break;
            lastAt = std::max(Date::now().seconds, lastAt + 0.001);
            std::string title(900, static_cast<char>('A' + sent % 26));
            title.replace(0, 12, std::to_string(1000000000000LL + sent));
            const WireMessage rename{WireMessage::Ops{
                {TaskOp::Rename{ids[static_cast<std::size_t>(sent % 300)], title, Date{lastAt}}}}};
            device.write(encodeFrame(FrameKind::Data, *WireCoding::encode(rename)));
            ++sent;
        }
        device.takeFrames();  // a device reads what it is sent
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    };
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000)
        flood();

    // An agent asks in the middle of it.
    const Json listTasks = {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "list_tasks"}, {"arguments", Json::object()}}}};
    auto answer =
        std::async(std::launch::async, [&] { return postMcp(mcpPort, listTasks, 10000); });
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        flood();
    const auto listed = answer.get();
    ASSERT_TRUE(listed) << "list_tasks was not answered within 10 s during the flood";
    EXPECT_EQ((*listed)["result"]["isError"], false);

    // SIGTERM in the middle of it.
    companion->process().terminate();
    QElapsedTimer term;
    term.start();
    while (companion->process().state() != QProcess::NotRunning && term.elapsed() < 10000) {
        if (socket.state() == QAbstractSocket::ConnectedState)
            flood();
        else
            companion->process().waitForFinished(10);
    }
    ASSERT_EQ(companion->process().state(), QProcess::NotRunning)
        << "SIGTERM was not honoured within 10 s";

    auto saved = savedState();
    ASSERT_TRUE(saved);
    EXPECT_GT(saved->revision, 0);
    EXPECT_LT(saved->revision, sent / 4) << "about one save per rename: " << sent << " sent";
    std::printf("renames sent: %lld, saves: %lld\n", sent, static_cast<long long>(saved->revision));
}

// Without XDG_RUNTIME_DIR's short path the control socket goes to a private folder in the
// temporary directory; with none there the companion runs without it, and the command line says
// that it cannot be reached and why.
TEST_F(AppTest, TheControlSocketIsNeverAReasonNotToRun) {
    const QString deep = dir.filePath(QString(120, QLatin1Char('r')));
    ASSERT_TRUE(QDir().mkpath(deep));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), deep);
    QTemporaryDir tmp(QStringLiteral("/tmp/vt-XXXXXX"));
    ASSERT_TRUE(tmp.isValid());
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    const QString shortFolder = tmp.filePath(QStringLiteral("velmora-%1").arg(::getuid()));
    ASSERT_TRUE(QFile::link(dir.path(), shortFolder));

    {
        Child companion(QStringLiteral(VELMORA_BINARY),
                        {QStringLiteral("--headless"), QStringLiteral("--no-advertise")}, env);
        std::string status;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                status = command({QStringLiteral("status")}).second;
                return status.find("cannot be reached") != std::string::npos;
            },
            30000))
            << status;
        EXPECT_NE(status.find("Velmora is running (process " +
                              std::to_string(companion.process().processId()) + ")"),
                  std::string::npos)
            << status;
        EXPECT_NE(status.find("is not a folder of this user's alone"), std::string::npos) << status;
        EXPECT_EQ(command({QStringLiteral("devices")}).first, 1);
        // It serves: agents are answered.
        auto listed =
            postMcp(mcpPort, {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", {{"name", "list_tasks"}, {"arguments", Json::object()}}}});
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)["result"]["isError"], false);
        // A second companion is told that one runs.
        auto [code, text] =
            command({QStringLiteral("--headless"), QStringLiteral("--no-advertise")});
        EXPECT_EQ(code, 3);
        EXPECT_NE(text.find("Velmora is already running."), std::string::npos) << text;
        companion.process().terminate();
        ASSERT_TRUE(companion.process().waitForFinished(10000));
    }
    EXPECT_NE(command({QStringLiteral("status")}).second.find("Velmora is not running."),
              std::string::npos);

    // A private folder there: the socket lives in it.
    ASSERT_TRUE(QFile::remove(shortFolder));
    auto companion = startCompanion();
    EXPECT_EQ(command({QStringLiteral("status")}).first, 0);
    EXPECT_TRUE(QFileInfo::exists(shortFolder + QStringLiteral("/control")));
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
