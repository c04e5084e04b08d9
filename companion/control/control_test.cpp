// The control interface over a real Unix socket: requests from the command line's client, a
// second companion, folders and sockets of another user, and running out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "companion/control/control_client.h"
#include "companion/control/control_commands.h"
#include "companion/control/control_socket.h"
#include "companion/core/icon_store.h"
#include "companion/core/testing/companion_testing.h"

namespace velmora {
namespace {

using velmora::testing::waitUntil;

constexpr uid_t kNobody = 65534;
const QString kNotRunning = QStringLiteral(
    "Velmora is not running. Start it with `velmora` (or `systemctl --user start velmora`).");

// The client blocks, so it runs on another thread while this one serves.
Result<ControlReply, QString> ask(const std::string& command, const std::string& id = {}) {
    auto reply = std::async(std::launch::async, [&] { return sendControlRequest({command, id}); });
    EXPECT_TRUE(waitUntil(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return reply.get();
}

// A client of the socket at `path` that does what a test tells it, byte by byte; -1 when it
// cannot connect.
int connectTo(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, encoded.constData(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closed `fd` (it reads the end of the stream).
bool closedByPeer(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class ControlTest : public velmora::testing::CompanionFolderTest {
  protected:
    void SetUp() override {
        CompanionFolderTest::SetUp();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }

    QTemporaryDir runtime;
};

TEST_F(ControlTest, TheCommandLineAnswersRequestsThroughTheSocket) {
    auto rig = start();
    ControlServer server;
    ASSERT_TRUE(server.listen());
    auto reply = ask("status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "Velmora is starting.");
    server.setHandler([&](const ControlRequest& request) {
        return answerControlRequest(request, rig->admission, rig->companion, rig->store);
    });

    reply = ask("status");
    ASSERT_TRUE(reply) << reply.error().toStdString();
    EXPECT_TRUE(reply->ok);
    const std::string host = "127.0.0.1:" + std::to_string(rig->link.port());
    EXPECT_EQ(reply->text,
              "MCP endpoint: Starting\u2026\nDiscovery: Off; displays connect by "
              "address: velmora-display --host " +
                  host + "\nConnected devices: none\nWaiting requests: 0\n");
    // Advertising that fails says so, why, and the two ways out.
    rig->companion.setDiscovery(
        {DiscoveryStatus::State::Failed, QStringLiteral("Daemon not running"), {}});
    reply = ask("status");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text.find("\nDiscovery: Displays on the network cannot find this computer: "
                               "Daemon not running. Start avahi-daemon (sudo systemctl start "
                               "avahi-daemon), or connect each display by address: "
                               "velmora-display --host " +
                               host + ". Advertising resumes by itself once the daemon runs.\n"),
              std::string::npos)
        << reply->text;
    rig->companion.setDiscovery({DiscoveryStatus::State::Working, {}, QStringLiteral("Desk\x1b")});
    reply = ask("status");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text.find("\nDiscovery: Advertised as \"Desk?\" on port " +
                               std::to_string(rig->link.port()) + "\n"),
              std::string::npos)
        << reply->text;
    reply = ask("allow", "nobody");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text,
              "No device waiting for approval has the id, name or code \"nobody\" (velmora "
              "devices lists the waiting requests).");

    // Names that would draw on the terminal are shown with control characters replaced (ids
    // holding any are refused). Each request shows its verification code.
    rig->admission.handleInvitation(Peer::create(QString()),
                                    DeviceIntro{"ipad-7", "Desk\x1b[2J\r\nallowed"}.encode(),
                                    QByteArray(32, 'a'));
    const std::string code = rig->admission.requests().at(0).verificationCode;
    reply = ask("devices");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text.find("ipad-7\tDesk [2J allowed\tcode " + code + "\tasked "),
              std::string::npos)
        << reply->text;

    // The socket is the user's alone, in a folder only the user can enter.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(server.path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(server.path()).path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ControlTest, ASecondCompanionIsToldOneIsRunning) {
    ControlServer first;
    ASSERT_TRUE(first.listen());
    ControlServer second;
    auto claimed = second.listen();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().code, ControlClaimError::Code::AlreadyRunning);
    EXPECT_EQ(claimed.error().message, QStringLiteral("Velmora is already running."));
    EXPECT_TRUE(QFile::exists(first.path()));
}

TEST_F(ControlTest, NobodyListeningIsSaidInWords) {
    auto reply = sendControlRequest({"status", {}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kNotRunning);
}

// Without XDG_RUNTIME_DIR the socket lives in the user's own cache folder, never in a shared
// one; a folder there that another user made first is refused, not used.
TEST_F(ControlTest, WithoutARuntimeFolderOnlyAFolderOfTheUsersOwnIsUsed) {
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(runtime.filePath(QStringLiteral("cache"))));
    auto path = controlSocketPath(true);
    if (::getuid() != 0 || !path) {
        qunsetenv("XDG_CACHE_HOME");
        if (path)
            GTEST_SKIP() << "another user's folder needs root to make";
        GTEST_SKIP() << "a user runtime folder exists here: " << path.error().toStdString();
    }
    EXPECT_TRUE(path->startsWith(runtime.path())) << path->toStdString();
    const QByteArray folder = QFile::encodeName(QFileInfo(*path).path());
    ASSERT_EQ(::chown(folder.constData(), kNobody, kNobody), 0);
    auto refused = controlSocketPath(true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().contains(QStringLiteral("not a folder of this user's alone")));
    // The companion runs without the socket rather than not at all.
    ControlServer server;
    EXPECT_TRUE(server.listen());
    EXPECT_TRUE(server.path().isEmpty());
    EXPECT_TRUE(server.unavailableReason().contains(QStringLiteral("not a folder of this user's")));
    qunsetenv("XDG_CACHE_HOME");
}

// A runtime folder whose path leaves no room for the socket's name within the 108 bytes of a
// Unix socket address.
class LongRuntimePathTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        const QString deep = runtime.filePath(QString(120, QLatin1Char('r')));
        ASSERT_TRUE(QDir().mkpath(deep));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));
        ASSERT_TRUE(tmp.isValid());
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    }
    void TearDown() override {
        qunsetenv("TMPDIR");
        ControlTest::TearDown();
    }
    QString shortFolder() const {
        return tmp.filePath(QStringLiteral("velmora-%1").arg(::getuid()));
    }

    QTemporaryDir tmp{QStringLiteral("/tmp/vt-XXXXXX")};
};

TEST_F(LongRuntimePathTest, TheSocketMovesToAShortPrivateFolder) {
    auto rig = start();
    ControlServer server;
    ASSERT_TRUE(server.listen());
    EXPECT_EQ(server.path(), shortFolder() + QStringLiteral("/control"));
    EXPECT_TRUE(server.unavailableReason().isEmpty());
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(shortFolder()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    server.setHandler([&](const ControlRequest& request) {
        return answerControlRequest(request, rig->admission, rig->companion, rig->store);
    });
    auto reply = ask("status");
    ASSERT_TRUE(reply) << reply.error().toStdString();
    EXPECT_TRUE(reply->ok);
}

// A short place that is not the user's alone (a link, or a folder others may enter) is not
// used: the companion runs without its socket, and the command line says so and why.
TEST_F(LongRuntimePathTest, WithoutAPrivatePlaceTheCompanionRunsWithoutTheSocket) {
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a folder others may enter");
        QFile::remove(shortFolder());
        QDir(shortFolder()).removeRecursively();
        if (link) {
            ASSERT_TRUE(QFile::link(elsewhere, shortFolder()));
        } else {
            ASSERT_TRUE(QDir().mkpath(shortFolder()));
            ::chmod(QFile::encodeName(shortFolder()).constData(), 0755);
        }
        {
            ControlServer server;
            ASSERT_TRUE(server.listen());
            EXPECT_TRUE(server.path().isEmpty());
            EXPECT_TRUE(server.unavailableReason().contains(shortFolder()))
                << server.unavailableReason().toStdString();
            EXPECT_TRUE(QDir(elsewhere).isEmpty());
            auto reply = ask("status");
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().startsWith(
                QStringLiteral("Velmora is running (process %1) but cannot be reached: the control "
                               "socket's path is too long")
                    .arg(::getpid())))
                << reply.error().toStdString();
            // A second companion still finds the first.
            ControlServer second;
            auto claimed = second.listen();
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error().code, ControlClaimError::Code::AlreadyRunning);
        }
        auto reply = ask("status");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), kNotRunning);
    }
}

// A socket in the user's folder that another user's process listens on gets nothing sent.
TEST_F(ControlTest, TheCommandLineTellsNothingToAnotherUsersSocket) {
    if (::getuid() != 0)
        GTEST_SKIP() << "another user's process needs root to start";
    auto path = controlSocketPath(true);
    ASSERT_TRUE(path);
    const QByteArray encoded = QFile::encodeName(*path);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, encoded.constData(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
        const int client = ::accept(fd, nullptr, nullptr);
        char buffer[256];
        const auto got = ::read(client, buffer, sizeof buffer);
        // Anything read means the client sent its request.
        const char* answer = "{\"ok\":true,\"text\":\"fake list\"}\n";
        [[maybe_unused]] auto m = ::write(client, answer, std::strlen(answer));
        ::_exit(got > 0 ? 3 : 0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto reply = sendControlRequest({"devices", {}});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().contains(QStringLiteral("belongs to another user")));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the request was sent";
    ::close(ready[0]);
    ::close(ready[1]);
}

// A deferred command ("ask") is answered when its outcome is known, past the 5 s limit of the
// others; a client that leaves before its answer cancels what it started (once), an answer
// for it goes nowhere, and the server answers on.
TEST_F(ControlTest, DeferredAnswersWaitForTheirOutcome) {
    ControlServer server;
    ASSERT_TRUE(server.listen());
    server.setHandler([](const ControlRequest&) { return ControlReply{true, "now"}; });
    std::vector<std::pair<ControlRequest, ControlServer::Answer>> asked;
    std::vector<std::string> cancelled;
    server.setDeferredHandler(
        "ask", [&](const ControlRequest& request, ControlServer::Answer answer) {
            asked.emplace_back(request, std::move(answer));
            return [&cancelled, text = request.text] { cancelled.push_back(text); };
        });

    auto reply = std::async(std::launch::async, [] {
        return sendControlRequest({"ask", {}, "what \"now\"?\n"}, std::chrono::seconds(30));
    });
    ASSERT_TRUE(waitUntil([&] { return asked.size() == 1; }));
    EXPECT_EQ(asked[0].first.text, "what \"now\"?\n");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil(
        [&] { return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(6000); },
        8000));
    asked[0].second({false, "BUSY"});
    ASSERT_TRUE(waitUntil(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto answered = reply.get();
    ASSERT_TRUE(answered) << answered.error().toStdString();
    EXPECT_FALSE(answered->ok);
    EXPECT_EQ(answered->text, "BUSY");

    // A client that gives up before the answer.
    auto impatient = std::async(std::launch::async, [] {
        return sendControlRequest({"ask", {}, "later"}, std::chrono::milliseconds(300));
    });
    ASSERT_TRUE(waitUntil([&] { return asked.size() == 2; }));
    ASSERT_TRUE(waitUntil(
        [&] { return impatient.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(impatient.get());
    ASSERT_TRUE(waitUntil([&] { return !cancelled.empty(); }));
    EXPECT_EQ(cancelled, std::vector<std::string>{"later"});
    asked[1].second({true, "too late"});
    auto next = ask("status");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, "now");
    EXPECT_EQ(cancelled.size(), 1U);
}

// With every descriptor in use, a connection that cannot be taken is refused; the listener and
// its socket file stay, and answer again once descriptors are free.
TEST_F(ControlTest, RunningOutOfDescriptorsDoesNotCloseTheInterface) {
    auto rig = start();
    ControlServer server;
    ASSERT_TRUE(server.listen());
    server.setHandler([&](const ControlRequest& request) {
        return answerControlRequest(request, rig->admission, rig->companion, rig->store);
    });
    // Answered once before: this also lets UndefinedBehaviorSanitizer learn the listener's type
    // while it can still open the pipe it reads object memory through.
    auto before = ask("status");
    ASSERT_TRUE(before) << before.error().toStdString();

    // The client runs in a child, which has descriptors of its own.
    const QByteArray path = QFile::encodeName(server.path());
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(200 * 1000);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        const bool connected =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::_exit(connected ? 0 : 1);
    }
    rlimit previous{};
    ::getrlimit(RLIMIT_NOFILE, &previous);
    rlimit low = previous;
    low.rlim_cur = std::min<rlim_t>(previous.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> hogs;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        hogs.push_back(fd);
    }
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    // Let the listener see the waiting connection while nothing is free.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    for (int fd : hogs)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &previous);

    EXPECT_TRUE(QFile::exists(server.path()));
    auto reply = ask("status");
    ASSERT_TRUE(reply) << reply.error().toStdString();
    EXPECT_TRUE(reply->ok);
}

// A thousand `velmora devices` at once are far more than the 16 served together: the others
// wait in the backlog for their turn, and every one is answered.
TEST_F(ControlTest, EveryClientBeyondTheLimitIsAnsweredInTurn) {
    auto rig = start();
    ControlServer server;
    ASSERT_TRUE(server.listen());
    server.setHandler([&](const ControlRequest& request) {
        return answerControlRequest(request, rig->admission, rig->companion, rig->store);
    });
    constexpr int kClients = 200;
    std::vector<std::future<Result<ControlReply, QString>>> replies;
    for (int i = 0; i < kClients; ++i)
        replies.push_back(std::async(std::launch::async, [] {
            return sendControlRequest({"devices", {}}, std::chrono::seconds(60));
        }));
    const auto done = [&] {
        return std::all_of(replies.begin(), replies.end(), [](const auto& reply) {
            return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    ASSERT_TRUE(waitUntil(done, 120000));
    int answered = 0;
    for (auto& future : replies) {
        const auto reply = future.get();
        EXPECT_TRUE(reply) << reply.error().toStdString();
        if (reply && reply->ok && reply->text.rfind("Known devices:\n", 0) == 0)
            ++answered;
    }
    EXPECT_EQ(answered, kClients);
}

// Clients that hold a connection without finishing their request (silent, half a line, a byte
// at a time) are closed, so that they cannot keep commands out; the command waits behind them
// and is answered.
TEST_F(ControlTest, ClientsThatDoNotFinishTheirRequestAreClosed) {
    ControlServer server;
    ASSERT_TRUE(server.listen());
    server.setHandler([](const ControlRequest&) { return ControlReply{true, "answered"}; });
    std::vector<int> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(connectTo(server.path()));
    for (int i = 0; i < 4; ++i) {
        held.push_back(connectTo(server.path()));
        const char half[] = "{\"command\": \"sta";
        ASSERT_EQ(::send(held.back(), half, sizeof half - 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof half - 1));
    }
    for (int fd : held)
        ASSERT_GE(fd, 0);
    // Tricklers send a byte whenever the last one was taken, never the end of the line.
    std::atomic<int> trickled{0};
    std::vector<std::jthread> tricklers;  // joined however the test ends
    for (int i = 0; i < 2; ++i) {
        const int fd = connectTo(server.path());
        ASSERT_GE(fd, 0);
        tricklers.emplace_back([fd, &trickled] {
            for (int round = 0; round < 600; ++round) {
                if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 100) > 0 && closedByPeer(fd))
                    break;
            }
            if (closedByPeer(fd) || ::send(fd, "x", 1, MSG_NOSIGNAL) < 0)
                ++trickled;
            ::close(fd);
        });
    }

    auto reply = std::async(std::launch::async, [] {
        return sendControlRequest({"status", {}}, std::chrono::seconds(60));
    });
    ASSERT_TRUE(waitUntil(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        90000));
    const auto answered = reply.get();
    ASSERT_TRUE(answered) << answered.error().toStdString();
    EXPECT_EQ(answered->text, "answered");
    EXPECT_TRUE(waitUntil(
        [&] { return std::all_of(held.begin(), held.end(), closedByPeer) && trickled == 2; },
        60000));
    for (std::jthread& t : tricklers)
        t.join();
    EXPECT_EQ(trickled, 2);
    for (int fd : held)
        ::close(fd);
}

// Every command of the table answers; only names outside it are unknown.
// Two certificates asking as one id: both are listed, the later as a second claim, and a
// decision names one by its code. A decision devices.json cannot take fails with the reason.
TEST_F(ControlTest, DecisionsNameTheClaimAndTellWhenNothingWasSaved) {
    auto rig = start();
    ControlTargets targets{rig->admission, rig->companion, rig->store, {}};
    const auto answer = [&](const char* command, const std::string& id,
                            const std::string& code = {}) {
        return answerControlRequest({command, id, code}, targets);
    };
    for (char certificate : {'s', 'r'})
        rig->admission.handleInvitation(Peer::create(QString()),
                                        DeviceIntro{"desk-7", "Desk"}.encode(),
                                        QByteArray(32, certificate));
    ASSERT_EQ(rig->admission.requests().size(), 2u);
    const std::string stranger = rig->admission.requests()[0].verificationCode;
    const std::string real = rig->admission.requests()[1].verificationCode;
    const std::string listing = answer("devices", {}).text;
    EXPECT_NE(listing.find("code " + real + "\tasked "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\tsecond claim to this id\n"), std::string::npos) << listing;

    ControlReply reply = answer("allow", "desk-7");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text,
              "More than one device asks with id \"desk-7\"; say which by the code it shows: "
              "velmora allow desk-7 CODE (velmora devices lists the codes).");
    reply = answer("deny", "desk-7", "1111 1111");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "No request with id \"desk-7\" shows the code 1111 1111.");
    EXPECT_TRUE(answer("deny", "desk-7", stranger).ok);

    // devices.json cannot be written: a folder stands in its way.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("data/devices.json"))));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data/devices.json")));
    reply = answer("allow", "desk-7");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text.rfind("Nothing changed: couldn't save devices.json: ", 0), 0u)
        << reply.text;
    EXPECT_EQ(rig->admission.requests().size(), 1u);
    for (const char* command : {"disconnect", "reconnect", "forget"}) {
        SCOPED_TRACE(command);
        reply = answer(command, "desk-7");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text.rfind("Nothing changed: couldn't save devices.json: ", 0), 0u)
            << reply.text;
    }
    ASSERT_EQ(rig->admission.knownDevices().size(), 1u);
    EXPECT_FALSE(rig->admission.knownDevices()[0].allowed);
    EXPECT_EQ(rig->admission.requests().size(), 1u);
}

// A device named the way people read it; words that name several devices or none say what
// they matched and where the list is.
TEST_F(ControlTest, DecisionsTakeTheNamesAndCodesPeopleRead) {
    auto rig = start();
    ControlTargets targets{rig->admission, rig->companion, rig->store, {}};
    const auto answer = [&](const char* command, const std::string& id,
                            const std::string& code = {}) {
        return answerControlRequest({command, id, code}, targets);
    };
    for (const char* id : {"desk-7", "desk-8"})
        rig->admission.handleInvitation(Peer::create(QString()), DeviceIntro{id, "Desk"}.encode(),
                                        QByteArray(32, id[5]));
    const std::string code7 = rig->admission.requests()[0].verificationCode;
    const std::string code8 = rig->admission.requests()[1].verificationCode;

    ControlReply reply = answer("allow", "desk");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "\"desk\" could be 2 devices: Desk (id desk-7, code " + code7 +
                              "), Desk (id desk-8, code " + code8 +
                              "). Say which by its id or code (velmora devices lists them).");
    reply = answer("allow", "DESK-7");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "Allowed desk-7 (Desk).");
    reply = answer("allow", "desk-7");
    EXPECT_EQ(reply.text,
              "No device waiting for approval has the id, name or code \"desk-7\". Desk (id "
              "desk-7) is a known device, allowed already.");
    reply = answer("disconnect", "desk-8");
    EXPECT_EQ(reply.text, "No known device has the id or name \"desk-8\". Desk (id desk-8, code " +
                              code8 +
                              ") is waiting for approval: velmora allow or velmora deny decides.");
    std::string dashed = code8;
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    reply = answer("deny", dashed);
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "Denied desk-8 (Desk).");
    EXPECT_TRUE(rig->admission.requests().empty());
    reply = answer("forget", "nobody");
    EXPECT_EQ(reply.text,
              "No known or waiting device has the id, name or code \"nobody\" (velmora devices "
              "lists them).");
    EXPECT_TRUE(answer("forget", "DESK-8").ok);
    EXPECT_EQ(rig->admission.knownDevices().size(), 1u);
}

TEST_F(ControlTest, EveryCommandOfTheTableAnswers) {
    auto rig = start();
    bool shown = false;
    ControlTargets targets{rig->admission, rig->companion, rig->store, [&] { shown = true; }};
    for (const ControlCommand& command : controlCommands()) {
        SCOPED_TRACE(std::string(command.name));
        EXPECT_EQ(findControlCommand(command.name), &command);
        const ControlReply reply = answerControlRequest({std::string(command.name), "x"}, targets);
        EXPECT_EQ(reply.text.find("Unknown command"), std::string::npos) << reply.text;
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(findControlCommand("reboot"), nullptr);
    EXPECT_EQ(answerControlRequest({"reboot", ""}, targets).text, "Unknown command \"reboot\".");
    targets.showPanel = nullptr;
    EXPECT_EQ(answerControlRequest({"show-panel", ""}, targets).text,
              "This Velmora runs without a panel (--headless).");
}

// The icon commands take the icon the command line made (icon_image.h's form) and answer in
// sentences; what cannot be kept is refused with the reason.
TEST_F(ControlTest, IconCommandsKeepThePersonsIcons) {
    auto rig = start();
    ControlTargets targets{rig->admission, rig->companion, rig->store, {}};
    EXPECT_EQ(answerControlRequest({"icon list", ""}, targets).text,
              "This Velmora keeps no icons.");
    QDir().mkpath(dataDir() + QStringLiteral("/icons"));
    write("icons/broken.json", "{");
    IconStore icons(dataDir());
    icons.load();
    targets.icons = &icons;

    IconImage::Still still;
    still.dots.fill(RGB8{1, 2, 3});
    const auto request = [](const std::string& command, const std::string& name,
                            const NamedIcon& icon) {
        return ControlRequest{command, name, encodeIcon(icon)->dump()};
    };
    const NamedIcon washer{"washer", IconImage{{still, still}}};
    struct Case {
        ControlRequest request;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {request("icon add", "washer", washer), true, "Added the icon \"washer\" (2 frames)."},
        {request("icon add", "washer", washer), true, "Replaced the icon \"washer\" (2 frames)."},
        {request("icon add", "bell", {"bell", IconImage{{still}}}), true,
         "Added the icon \"bell\" (1 frame); it shows in place of the built-in one."},
        {request("icon add", "other", washer), false,
         "The icon's name is \"washer\", not \"other\"."},
        {{"icon add", "cut", "{\"name\":\"cut\",\"fra"}, false, "The icon did not arrive whole."},
        {{"icon add", "none", "{\"name\":\"none\",\"frames\":[]}"}, false, ""},
        {{"icon remove", "bell"},
         true,
         "Removed your icon \"bell\"; the built-in one shows again."},
        {{"icon remove", "bell"},
         false,
         "The icon \"bell\" is a built-in one; only your own icons can be removed."},
        {{"icon remove", "dryer"},
         false,
         "You have no icon named \"dryer\" (velmora icon list lists them)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.command + " " + c.request.id);
        const ControlReply reply = answerControlRequest(c.request, targets);
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        if (!c.text.empty()) {
            EXPECT_EQ(reply.text, c.text);
        }
    }
    const ControlReply list = answerControlRequest({"icon list", ""}, targets);
    EXPECT_TRUE(list.ok);
    EXPECT_EQ(list.text.rfind("Your icons (1 of 256):\n  washer\t2 frames\n"
                              "Files skipped when the icons were read:\n"
                              "  icons/broken.json\tit is not JSON\nBuilt-in icons (48):\n",
                              0),
              0u)
        << list.text;
    EXPECT_EQ(IconStore(dataDir()).load().size(), 1u);  // washer kept, broken.json still skipped
}

}  // namespace
}  // namespace velmora
