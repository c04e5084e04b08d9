/*
 * Runs an Updater against a local FeedServer and compares the kind and exact sentence of each
 * result, the signals emitted and the number of requests the server received. The usual path is to
 * tell the server how to answer, build an Updater from loopbackOptions and let checkAndWait hand
 * back the result. The tests of the schedule shorten its delays to milliseconds and, where days
 * have to pass, replace the clock with a variable the test moves. Request counts are totals for
 * one server, so their expected values depend on the order of the steps within a test.
 */
#include "companion/desktop/updater.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "companion/desktop/testing/updater_testing.h"

namespace velmora {
namespace {

using testing::checkAndWait;
using testing::feedJson;
using testing::FeedServer;
using testing::loopbackOptions;
using Kind = UpdateCheckResult::Kind;

// Googletest builds a new fixture for each test, so a server's request count and the contents of
// the folder never carry over from one test to the next.
class UpdaterTest : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, so a server that cannot listen shows up as this
    // one failure instead of as a row of wrong results.
    void SetUp() override { ASSERT_TRUE(server.isListening()); }
    FeedServer server;
    // Removed with its contents when the fixture goes. The Updaters are locals of the test bodies,
    // so they are destroyed before it.
    QTemporaryDir dir;
};

TEST_F(UpdaterTest, ReportsNewerSameOlderAndBrokenFeeds) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        Kind kind;
        QString text;
    };
    // The running version is 1.9 in each row. As text "1.10" sorts before "1.9", but by numbers 10
    // is greater than 9, so it is newer. The up-to-date sentence names the running version, not
    // the feed's 1.9.0 or 1.8.7. The 404 row has a well-formed body, and its text shows that the
    // status decides before the body does.
    const Case cases[] = {
        {"newer by numbers, not by text", 200, feedJson(QStringLiteral("1.10")),
         Kind::UpdateAvailable, QStringLiteral("Velmora 1.10 is available. You have 1.9.")},
        {"the same, written longer", 200, feedJson(QStringLiteral("1.9.0")), Kind::UpToDate,
         QStringLiteral("Velmora 1.9 is up to date.")},
        {"older", 200, feedJson(QStringLiteral("1.8.7")), Kind::UpToDate,
         QStringLiteral("Velmora 1.9 is up to date.")},
        {"malformed JSON", 200, "{\"version\": \"2.0\",", Kind::Failed,
         QStringLiteral("Could not check for updates: the update information is not valid.")},
        {"a download page that is no web page", 200,
         feedJson(QStringLiteral("2.0"), QStringLiteral("file:///usr/bin/xterm")), Kind::Failed,
         QStringLiteral("Could not check for updates: the update information is not valid.")},
        {"not found", 404, "{}", Kind::Failed,
         QStringLiteral("Could not check for updates: the update server answered with status "
                        "404.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(c.status, c.body);
        Updater updater(loopbackOptions(server, dir, QStringLiteral("1.9")));
        // A spy counts only what is emitted after it was made, so it has to exist before the check
        // begins.
        QSignalSpy started(&updater, &Updater::checkStarted);
        const UpdateCheckResult result = checkAndWait(updater);
        EXPECT_EQ(started.count(), 1);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.text, c.text);
        if (c.kind == Kind::UpdateAvailable) {
            // The assertion ends the test when there is no update, so the lines below never read
            // an empty optional.
            ASSERT_TRUE(result.update);
            EXPECT_EQ(result.update->downloadPage,
                      QUrl(QStringLiteral("https://example.org/velmora")));
            EXPECT_EQ(result.update->notes, QStringLiteral("Fixes and small improvements."));
        }
    }
}

TEST_F(UpdaterTest, GivesUpOnAServerThatNeverAnswers) {
    server.staySilent();
    UpdaterOptions options = loopbackOptions(server, dir);
    // Replaces the limit of 15 seconds, so that the silent server costs the test about 0.3
    // seconds.
    options.timeout = std::chrono::milliseconds(300);
    Updater updater(options);
    const UpdateCheckResult result = checkAndWait(updater);
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.text,
              QStringLiteral("Could not check for updates: the update server did not answer in "
                             "time."));
    // isChecking() is true as long as a reply is held. Were it still held after the failure, the
    // next checkNow() would join a check that is already over.
    EXPECT_FALSE(updater.isChecking());
}

// An enormous answer is refused after about the size limit, whether or not it announces its
// length: the client stops reading and closes, so the server gets rid of only a small part.
TEST_F(UpdaterTest, RefusesAnEnormousFeedWithoutReadingItAll) {
    // With a Content-Length the size can be refused from the headers alone; without one it shows
    // only from counting the bytes as they arrive. Both ways have to end in the same sentence.
    for (bool announceLength : {true, false}) {
        SCOPED_TRACE(announceLength ? "with Content-Length" : "until the connection closes");
        FeedServer streaming;
        streaming.streamEndlessly(announceLength);
        QSignalSpy closed(&streaming, &FeedServer::streamClosed);
        Updater updater(loopbackOptions(streaming, dir));
        const UpdateCheckResult result = checkAndWait(updater);
        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_EQ(result.text, QStringLiteral("Could not check for updates: the update "
                                              "information is larger than 64 KiB."));
        // The stream may have closed while the check was still being waited for, and wait()
        // reports only a new signal. The count is therefore looked at first.
        ASSERT_TRUE(closed.count() > 0 || closed.wait(10000));
        // The bound is 512 times the 64 KiB limit, because the server may hand over more than the
        // client reads: buffers between the two take some of it.
        EXPECT_LT(streaming.bytesStreamed(), 32 * 1024 * 1024);
    }
}

TEST_F(UpdaterTest, FetchesNothingWithoutAFeed) {
    UpdaterOptions options = loopbackOptions(server, dir);
    options.feedUrl = QUrl();
    // The schedule is on and due at once, so the request count of 0 at the end speaks for
    // scheduled checks as well as for checkNow().
    options.scheduledChecks = true;
    options.firstCheckDelay = std::chrono::milliseconds(0);
    Updater updater(options);
    EXPECT_FALSE(updater.isConfigured());
    QSignalSpy started(&updater, &Updater::checkStarted);
    const UpdateCheckResult result = checkAndWait(updater);
    EXPECT_EQ(result.kind, Kind::NotConfigured);
    EXPECT_EQ(
        result.text,
        QStringLiteral("This Velmora has no update feed, so it does not look for updates itself. "
                       "A package you built is updated by building a newer one from the source "
                       "and installing it; a package from a repository is updated by your "
                       "package manager."));
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(UpdaterTest, FetchesOverHttpsOnly) {
    // The server offers a valid newer version, so a request that got through would end in
    // UpdateAvailable and not in some other failure.
    server.respond(200, feedJson(QStringLiteral("2.0")));
    struct Case {
        const char* name;
        QUrl feed;
        bool allowLoopbackHttp;
    };
    const Case cases[] = {
        {"http without the test option", server.url(), false},
        {"http to a name, not to 127.0.0.1",
         QUrl(QStringLiteral("http://localhost:%1/feed.json").arg(server.url().port())), true},
        {"another scheme", QUrl(QStringLiteral("file:///etc/passwd")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterOptions options = loopbackOptions(server, dir);
        options.feedUrl = c.feed;
        options.allowLoopbackHttp = c.allowLoopbackHttp;
        Updater updater(options);
        const UpdateCheckResult result = checkAndWait(updater);
        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_EQ(result.text, QStringLiteral("Could not check for updates: the update address "
                                              "is not an https address."));
    }
    // The addresses are refused before anything is sent. This has to be checked before the
    // redirect below, whose first request is counted too.
    EXPECT_EQ(server.requestCount(), 0);

    // A redirect is held to the same rule.
    server.redirect(
        QUrl(QStringLiteral("http://localhost:%1/other.json").arg(server.url().port())));
    Updater updater(loopbackOptions(server, dir));
    const UpdateCheckResult result = checkAndWait(updater);
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.text, QStringLiteral("Could not check for updates: the update server "
                                          "redirected to an address that is not https."));
    // The one request is the one that was answered with the redirect. The target names the same
    // port, so following it would have asked this server a second time.
    EXPECT_EQ(server.requestCount(), 1);
}

// "Check for Updates…" while a scheduled check is under way waits for that check rather than
// starting a second one, and gets its result.
TEST_F(UpdaterTest, CheckNowJoinsAScheduledCheckUnderWay) {
    server.staySilent();
    UpdaterOptions options = loopbackOptions(server, dir);
    options.scheduledChecks = true;
    options.firstCheckDelay = std::chrono::milliseconds(0);
    options.timeout = std::chrono::milliseconds(500);
    Updater updater(options);
    // Waits until the scheduled request has reached the server. From then on a check is surely
    // under way, and the silent server keeps it open until the time limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestCount() == 1; }, 10000));
    QSignalSpy started(&updater, &Updater::checkStarted);
    const UpdateCheckResult result = checkAndWait(updater);
    // The spy was made after the scheduled check had begun, so this signal comes from the joining
    // checkNow(): it reports its start although it sends no request.
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(result.text,
              QStringLiteral("Could not check for updates: the update server did not answer in "
                             "time."));
    EXPECT_EQ(server.requestCount(), 1);
}

// Scheduled checks: one shortly after start, then one whenever a day has passed by the clock;
// each newer version is announced once, also across restarts.
TEST_F(UpdaterTest, ScheduledChecksRemindOncePerVersion) {
    QDateTime now = QDateTime(QDate(2026, 12, 16), QTime(9, 0), Qt::UTC);
    UpdaterOptions options = loopbackOptions(server, dir);
    options.scheduledChecks = true;
    options.firstCheckDelay = std::chrono::milliseconds(0);
    options.pollInterval = std::chrono::milliseconds(10);
    // Captured by reference: assigning to `now` moves the Updater's time, and `now` has to outlive
    // both Updaters below.
    options.clock = [&now] { return now; };
    const auto checksDone = [&](Updater& updater, int count) {
        // The server counts a request before the client has read the answer, so the count alone
        // would be too early. isChecking() turning false shows that the result has been dealt
        // with.
        return QTest::qWaitFor(
            [&] { return server.requestCount() >= count && !updater.isChecking(); }, 10000);
    };

    server.respond(200, feedJson(QStringLiteral("2.0")));
    {
        Updater updater(options);
        QSignalSpy reminders(&updater, &Updater::updateReminder);
        ASSERT_TRUE(reminders.wait(10000));
        EXPECT_EQ(reminders.at(0).at(0).value<UpdateInfo>().version, QStringLiteral("2.0"));

        // Within the day the schedule keeps quiet.
        QTest::qWait(100);
        // 100 ms is room for about ten polls of 10 ms, none of which may fetch while the clock
        // stands still.
        EXPECT_EQ(server.requestCount(), 1);

        // A day later: checked again, the same version is not announced again.
        now = now.addSecs(25 * 3600);
        // The clock is now 25 hours on, one more than a day, so the next poll starts the second
        // request.
        ASSERT_TRUE(checksDone(updater, 2));
        EXPECT_EQ(reminders.count(), 1);

        // Another day, another version: announced.
        server.respond(200, feedJson(QStringLiteral("2.1")));
        now = now.addSecs(25 * 3600);
        ASSERT_TRUE(reminders.wait(10000));
        EXPECT_EQ(reminders.at(1).at(0).value<UpdateInfo>().version, QStringLiteral("2.1"));
        EXPECT_EQ(server.requestCount(), 3);
    }
    {
        // After a restart the check runs again but 2.1 was announced already.
        Updater updater(options);
        QSignalSpy reminders(&updater, &Updater::updateReminder);
        // The clock has not moved since the third request, yet a new Updater checks at once.
        // Waiting for that fourth request matters: without it, a count of no reminders would prove
        // nothing.
        ASSERT_TRUE(checksDone(updater, 4));
        EXPECT_EQ(reminders.count(), 0);
    }
}

}  // namespace
}  // namespace velmora
