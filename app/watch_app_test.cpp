// Watching the desktop's notifications through a real companion: a private session bus with a
// notification server, notify-send as the notifying program, the switches from the command line
// and the board read back with `velmora board --json` and from a connected display
// (velmora-device).
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>

#include "app/testing/app_testing.h"
#include "companion/desktop/testing/private_bus.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

class WatchAppTest : public apptest::CompanionFixture {
  protected:
    // notify-send on the private bus; the loop turns meanwhile, for the server in this process.
    void send(const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = env;
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        process.setProcessEnvironment(environment);
        process.start(notifySend, arguments);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
    // The notices on the board, by text.
    std::vector<Json> notices() {
        const auto [code, out] = command({QStringLiteral("board"), QStringLiteral("--json")});
        EXPECT_EQ(code, 0) << out;
        const auto board = json::parse(out);
        if (!board || !board->contains("notices"))
            return {};
        return std::vector<Json>((*board)["notices"].begin(), (*board)["notices"].end());
    }
    bool listed(const std::string& line) {
        return QTest::qWaitFor(
            [&] {
                return command({QStringLiteral("watch")}).second.find(line) != std::string::npos;
            },
            20000);
    }

    testing::PrivateBus bus;
    QString notifySend = QStandardPaths::findExecutable(QStringLiteral("notify-send"));
};

TEST_F(WatchAppTest, ChosenProgramsReachTheBoardAndQuietHoldsThemBack) {
    if (notifySend.isEmpty())
        GTEST_SKIP() << "notify-send is not installed (Debian package libnotify-bin)";
    ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    testing::RecordingNotificationService service(bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(service.isRegistered());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    auto companion = startCompanion();
    auto display = startDevice(QStringLiteral("one"));
    admit(QStringLiteral("one"));

    // Everything is off on a new installation.
    const auto [shown, first] = command({QStringLiteral("watch")});
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(first,
              "Notifications: off\nQuiet: off\nPrograms seen (0):\n  (none yet)\nNow playing: "
              "off\nON AIR: off\n");

    // Words the command line refuses: status 2.
    for (const QStringList& bad :
         {QStringList{QStringLiteral("quiet")},
          QStringList{QStringLiteral("quiet"), QStringLiteral("maybe")},
          QStringList{QStringLiteral("watch"), QStringLiteral("notifications")},
          QStringList{QStringLiteral("watch"), QStringLiteral("allow")},
          QStringList{QStringLiteral("watch"), QStringLiteral("everything")}})
        EXPECT_EQ(command(bad).first, 2) << bad.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(
        command({QStringLiteral("watch"), QStringLiteral("deny"), QStringLiteral("Nobody")}).first,
        1);

    ASSERT_EQ(
        command({QStringLiteral("watch"), QStringLiteral("notifications"), QStringLiteral("on")})
            .first,
        0);
    ASSERT_EQ(
        command({QStringLiteral("watch"), QStringLiteral("allow"), QStringLiteral("Mail")}).first,
        0);
    // The monitor connects on its own thread: a notification is seen once it watches. Those sent
    // before are not, so the first is sent until one is.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            send({QStringLiteral("-a"), QStringLiteral("Sync0"), QStringLiteral("sync")});
            return command({QStringLiteral("watch")}).second.find("Sync0") != std::string::npos;
        },
        30000));
    send({QStringLiteral("-a"), QStringLiteral("Chat"), QStringLiteral("Not for the room")});
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("From Ana"),
          QStringLiteral("the private body")});
    ASSERT_TRUE(listed("  Chat\tnot shown\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices().empty(); }, 20000));
    auto board = notices();
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(board[0]["text"], "From Ana");
    EXPECT_EQ(board[0]["source"], "desktop:Mail");
    EXPECT_EQ(board[0]["icon"], "mail");
    EXPECT_TRUE(listed("  Mail\tshown, summary only\n"));
    // The connected display got it, and never the unchosen one.
    EXPECT_TRUE(display->waitUntil([&] {
        return std::any_of(display->lines().begin(), display->lines().end(), [](const auto& l) {
            return l.starts_with(R"({"board":"notice","name":"desktop-Mail-)") &&
                   l.find(R"("text":"From Ana")") != std::string::npos;
        });
    }));

    // Quiet: nothing more reaches the board.
    ASSERT_EQ(command({QStringLiteral("quiet"), QStringLiteral("on")}).first, 0);
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("Hidden")});
    send({QStringLiteral("-a"), QStringLiteral("Sync1"), QStringLiteral("sync")});
    ASSERT_TRUE(listed("Sync1"));
    for (const Json& notice : notices())
        EXPECT_NE(notice["text"], "Hidden");
    EXPECT_TRUE(listed("Quiet: on\n"));

    for (const std::string& line : display->lines()) {
        EXPECT_EQ(line.find("Not for the room"), std::string::npos) << line;
        EXPECT_EQ(line.find("Hidden"), std::string::npos) << line;
        EXPECT_EQ(line.find("private body"), std::string::npos) << line;
    }

    // Off: the watch's notices go.
    ASSERT_EQ(
        command({QStringLiteral("watch"), QStringLiteral("notifications"), QStringLiteral("off")})
            .first,
        0);
    EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace velmora
