/*
 * Checks the text, icon, name and settings functions directly, then runs a NotificationWatch
 * against a private session bus with a recording server. A notification goes from notify-send or a
 * client call to that server, its reply is seen by the monitor's thread, and the queued event
 * reaches the main thread, where it ends in the vectors `posted` and `dismissed`. The server and
 * the watch need this thread's event loop, so the tests wait with QTest::qWaitFor instead of
 * blocking. To show that something was held back, a test sends a later notification from another
 * program as a marker and checks once the watch has seen it.
 */
#include "companion/desktop/notification_watch.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "companion/desktop/testing/private_bus.h"

namespace velmora {
namespace {

using testing::PrivateBus;
using testing::RecordingNotificationService;

TEST(NotificationText, IsCleanedAndBounded) {
    struct Case {
        std::string raw;
        std::size_t max;
        std::string clean;
    };
    // Each row is raw text, limit and expected result. Only the escape byte of a terminal sequence
    // goes, so "[31m" stays as plain text. Invalid UTF-8 bytes are dropped, and the space left in
    // front of "broken" is then trimmed. A "<" that opens no tag is kept. The limit counts
    // characters: four times é with limit 2 leaves two characters, which are four bytes.
    const Case cases[] = {
        {"<b>From</b> <a href=\"x\">Ana</a>", 500, "From Ana"},
        {"Tom &amp; Jerry &lt;3 &quot;hi&quot; &apos;", 500, "Tom & Jerry <3 \"hi\" '"},
        {"a < b", 500, "a < b"},
        {"line\none\t\ttwo\r\n", 500, "line one two"},
        {"bell\x07 esc\x1b[31m", 500, "bell esc[31m"},
        {"evil\u202Egnp.exe\u200B", 500, "evilgnp.exe"},
        {"\xff\xfe broken", 500, "broken"},
        {"abcdef", 3, "abc"},
        {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"   ", 500, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cleanNotificationText(c.raw, c.max), c.clean) << c.raw;
    // One byte per character here, so size() can be compared with the character limit.
    const std::string huge(1024 * 1024, 'x');
    EXPECT_EQ(cleanNotificationText(huge, 500).size(), 500u);
}

TEST(NotificationText, IconNameAndPriority) {
    EXPECT_EQ(notificationIcon("email.arrived", "x"), "mail");
    EXPECT_EQ(notificationIcon("im.received", "x"), "chat");
    EXPECT_EQ(notificationIcon("call.incoming", "x"), "phone");
    // With no category the program's name decides, and a word inside a longer name is enough, as
    // in "GNOME Calendar".
    EXPECT_EQ(notificationIcon("", "Thunderbird"), "mail");
    EXPECT_EQ(notificationIcon("", "GNOME Calendar"), "calendar");
    EXPECT_EQ(notificationIcon("", "something"), "bell");
    EXPECT_EQ(notificationNoticeName("Mail", 7), "desktop-Mail-7");
    // Each byte a name may not hold becomes one underscore: the space gives one, then the slash
    // and the two UTF-8 bytes of ü give the three at the end.
    EXPECT_EQ(notificationNoticeName("Web Browser/ü", 12), "desktop-Web_Browser___-12");
    // The longest possible name: 8 for "desktop-", 40 for the shortened program, and 11 for the
    // dash with the ten digits of the largest 32-bit id.
    EXPECT_EQ(notificationNoticeName(std::string(100, 'a'), 4294967295u).size(), 8u + 40 + 11);

    WatchEvent event;
    event.id = 3;
    event.summary = "From <i>Ana</i>";
    event.body = "The secret plan";
    // The first element spells out std::pair because the list's type is deduced from it; the bare
    // braces after it could not give one.
    for (const auto& [urgency, priority] : {std::pair{0, NoticePriority::Low},
                                            {1, NoticePriority::Normal},
                                            {2, NoticePriority::Urgent}}) {
        event.urgency = urgency;
        // The last flag is false, so the body "The secret plan" must not reach the text even
        // though the event carries it.
        const auto notice = noticeForNotification(event, {"Mail", true, false});
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->notice.priority, priority);
        EXPECT_EQ(notice->notice.text, "From Ana");
        EXPECT_EQ(*notice->name, "desktop-Mail-3");
    }
    EXPECT_EQ(noticeForNotification(event, {"Mail", true, true})->notice.text,
              "From Ana: The secret plan");
    // The limit holds for the summary and body together: the summary alone fills all 500
    // characters and nothing of the body is left.
    event.summary = std::string(1024 * 1024, 'y');
    EXPECT_EQ(noticeForNotification(event, {"Mail", true, true})->notice.text.size(), 500u);
}

TEST(NotificationSettings, AreOffWhenAbsentAndSurviveASave) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("velmora.conf"));
    // No file has been written yet, so this compares with the defaults, where every switch is off
    // and no program is known.
    EXPECT_EQ(loadWatchSettings(file), WatchSettings{});
    WatchSettings settings{true, true, {{"Mail", true, false}, {"Chat", false, false}}};
    ASSERT_TRUE(saveWatchSettings(file, settings));
    EXPECT_EQ(loadWatchSettings(file), settings);
    // A shorter list replaces the longer one whole.
    settings.programs.pop_back();
    ASSERT_TRUE(saveWatchSettings(file, settings));
    EXPECT_EQ(loadWatchSettings(file), settings);
}

// A watch on a private bus with a recording notification server; what it posts and dismisses
// is recorded as the board would get it.
class NotificationWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on the
        // bus and the service being there.
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        service =
            std::make_unique<RecordingNotificationService>(bus.connect(QStringLiteral("server")));
        ASSERT_TRUE(service->isRegistered());
        notifySend = QStandardPaths::findExecutable(QStringLiteral("notify-send"));
        settingsFile = dir.filePath(QStringLiteral("velmora.conf"));
    }
    // The watch must go first. Its callbacks write to `posted` and `dismissed`, which are declared
    // after it and would otherwise be destroyed before it, and its monitor's thread is joined
    // while the bus still runs.
    void TearDown() override { watch.reset(); }

    // An empty address means the fixture's bus. Reading the desktop's Do Not Disturb is off by
    // default, so the settings of the machine running the tests cannot hold notices back.
    void startWatch(const QString& address = {}, bool readDesktop = false) {
        NotificationWatchOptions options;
        options.settingsFile = settingsFile;
        options.busAddress = address.isEmpty() ? bus.address() : address;
        options.readDesktopDoNotDisturb = readDesktop;
        options.post = [this](NoticeRequest request, const std::string& source) {
            posted.emplace_back(std::move(request), source);
        };
        options.dismiss = [this](const std::string& name) { dismissed.push_back(name); };
        watch = std::make_unique<NotificationWatch>(options);
    }
    void startWatching(const QString& address = {}) {
        startWatch(address);
        ASSERT_TRUE(watch->setWatching(true));
        // setWatching returns before the connection has become a monitor. A notification sent in
        // that gap would be missed, so tests send only after this wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return watch->monitoring(); }, 10000))
            << watch->problem();
    }

    // notify-send with these arguments on the private bus; its standard output (the id with -p).
    QString send(const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Sends notify-send to the private bus instead of the desktop of whoever runs the tests.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        process.setProcessEnvironment(environment);
        process.start(notifySend, arguments);
        // The server answers on this thread: the loop turns while notify-send waits for it.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    // Waits until the watch has remembered the program. For a program that is not allowed this is
    // the trace its notification leaves, since nothing is posted for it.
    bool seen(const std::string& program) {
        return QTest::qWaitFor(
            [&] {
                const auto& programs = watch->settings().programs;
                return std::any_of(programs.begin(), programs.end(),
                                   [&](const WatchedProgram& p) { return p.name == program; });
            },
            10000);
    }
    // Returns as soon as there are at least `count` notices; a test that needs the exact number
    // checks the size itself.
    bool waitForPosted(std::size_t count) {
        return QTest::qWaitFor([&] { return posted.size() >= count; }, 10000);
    }

    PrivateBus bus;
    QTemporaryDir dir;
    QString settingsFile;
    QString notifySend;
    std::unique_ptr<RecordingNotificationService> service;
    std::unique_ptr<NotificationWatch> watch;
    std::vector<std::pair<NoticeRequest, std::string>> posted;
    std::vector<std::string> dismissed;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test body would run on.
#define REQUIRE_NOTIFY_SEND() \
    if (notifySend.isEmpty()) \
    GTEST_SKIP() << "notify-send is not installed (Debian package libnotify-bin)"

TEST_F(NotificationWatchTest, OnlyAllowedProgramsReachTheBoardSummaryOnlyByDefault) {
    REQUIRE_NOTIFY_SEND();
    startWatching();
    ASSERT_TRUE(watch->allow("Mail", false));
    send({QStringLiteral("-a"), QStringLiteral("Chat"), QStringLiteral("Not for the room")});
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("From <b>Ana</b>"),
          QStringLiteral("the private body")});
    ASSERT_TRUE(waitForPosted(1));
    ASSERT_TRUE(seen("Chat"));
    // The marker: events arrive in order, so once Sync is remembered the earlier Chat notification
    // has been handled too, and a count of one shows that it was not posted.
    send({QStringLiteral("-a"), QStringLiteral("Sync"), QStringLiteral("sync")});
    ASSERT_TRUE(seen("Sync"));
    ASSERT_EQ(posted.size(), 1u);
    const Notice& notice = posted[0].first.notice;
    EXPECT_EQ(notice.text, "From Ana");
    EXPECT_EQ(notice.icon, "mail");
    EXPECT_EQ(posted[0].second, "desktop:Mail");
    // Index 1 because the server got Chat's notification first, at index 0.
    EXPECT_EQ(*posted[0].first.name,
              notificationNoticeName("Mail", service->notifications.at(1).id));
    // The server got every notification as ever: the watch only looks.
    EXPECT_EQ(service->notifications.size(), 3);

    // The body, once chosen; the programs seen are remembered in the settings.
    ASSERT_TRUE(watch->allow("Mail", true));
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("From Ana"),
          QStringLiteral("line\nwith\x1b[31m escape")});
    ASSERT_TRUE(waitForPosted(2));
    EXPECT_EQ(posted[1].first.notice.text, "From Ana: line with[31m escape");
    // The watch is gone before the file is read, so the checks below cover what stays on disk and
    // not what the watch holds in memory.
    watch.reset();
    const WatchSettings saved = loadWatchSettings(settingsFile);
    EXPECT_TRUE(saved.notifications);
    ASSERT_EQ(saved.programs.size(), 3u);
    // Mail comes first although Chat notified before it: allow() had already put it on the list.
    EXPECT_EQ(saved.programs[0], (WatchedProgram{"Mail", true, true}));
    EXPECT_EQ(saved.programs[1], (WatchedProgram{"Chat", false, false}));
}

TEST_F(NotificationWatchTest, ReplaceUpdatesInPlaceAndCloseDismisses) {
    REQUIRE_NOTIFY_SEND();
    startWatching();
    ASSERT_TRUE(watch->allow("Mail", false));
    // With -p notify-send prints the id the server gave, which the replacement and the close below
    // refer to.
    const QString id =
        send({QStringLiteral("-p"), QStringLiteral("-a"), QStringLiteral("Mail"),
              QStringLiteral("-u"), QStringLiteral("critical"), QStringLiteral("one")});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(waitForPosted(1));
    EXPECT_EQ(posted[0].first.notice.priority, NoticePriority::Urgent);
    send({QStringLiteral("-r"), id, QStringLiteral("-a"), QStringLiteral("Mail"),
          QStringLiteral("two")});
    ASSERT_TRUE(waitForPosted(2));
    // The name is made from the program and the server's id. A replacement keeps the id, so it
    // gets the same name, and the board can update the notice without a dismiss.
    EXPECT_EQ(posted[1].first.name, posted[0].first.name);
    EXPECT_EQ(posted[1].first.notice.text, "two");
    EXPECT_TRUE(dismissed.empty());

    // The server closes it (expired, or the person closed it there).
    service->expire(id.toUInt());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dismissed.empty(); }, 10000));
    EXPECT_EQ(dismissed, std::vector<std::string>{*posted[0].first.name});

    // A program's CloseNotification call.
    const QString other = send({QStringLiteral("-p"), QStringLiteral("-a"), QStringLiteral("Mail"),
                                QStringLiteral("three")});
    ASSERT_TRUE(waitForPosted(3));
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    QDBusMessage close = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("CloseNotification"));
    // toUInt() gives the unsigned 32-bit argument that CloseNotification takes; a string or a
    // signed number would change the call's signature.
    close << other.toUInt();
    // Asynchronous because the server answers on this thread: a blocking call would hold up the
    // loop that has to produce the reply.
    client.asyncCall(close);
    // A close can be seen both as the program's call and as the server's signal, so the count is a
    // lower bound and the last name is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dismissed.size() >= 2; }, 10000));
    EXPECT_EQ(dismissed.back(), *posted[2].first.name);
    EXPECT_EQ(watch->problem(), "");
}

TEST_F(NotificationWatchTest, QuietAndOffHoldEverythingBack) {
    REQUIRE_NOTIFY_SEND();
    startWatching();
    ASSERT_TRUE(watch->allow("Mail", false));
    ASSERT_TRUE(watch->setQuiet(true));
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("hush")});
    // The marker also shows that Quiet holds back notices but not the remembering of programs.
    send({QStringLiteral("-a"), QStringLiteral("Sync1"), QStringLiteral("sync")});
    ASSERT_TRUE(seen("Sync1"));
    EXPECT_TRUE(posted.empty());

    ASSERT_TRUE(watch->setQuiet(false));
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("now")});
    ASSERT_TRUE(waitForPosted(1));
    // Quiet again takes it down; off after that has nothing more to take down.
    ASSERT_TRUE(watch->setQuiet(true));
    // Checked without waiting: the notices are dismissed before setQuiet returns.
    EXPECT_EQ(dismissed, std::vector<std::string>{*posted[0].first.name});
    ASSERT_TRUE(watch->setQuiet(false));
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("again")});
    ASSERT_TRUE(waitForPosted(2));
    // Emptied so that the next comparison shows just what switching off takes down; dismissing the
    // first notice a second time would show up there.
    dismissed.clear();

    // Off: the watch's notices go, and nothing more is seen.
    ASSERT_TRUE(watch->setWatching(false));
    EXPECT_EQ(dismissed, std::vector<std::string>{*posted[1].first.name});
    EXPECT_FALSE(watch->monitoring());
    send({QStringLiteral("-a"), QStringLiteral("Sync2"), QStringLiteral("sync")});
    ASSERT_TRUE(watch->setWatching(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch->monitoring(); }, 10000));
    // Sync2 was sent while nothing watched. Once the later Sync3 is seen, Sync2's absence shows
    // that the new monitor does not catch up on what it missed.
    send({QStringLiteral("-a"), QStringLiteral("Sync3"), QStringLiteral("sync")});
    ASSERT_TRUE(seen("Sync3"));
    const auto& programs = watch->settings().programs;
    EXPECT_TRUE(std::none_of(programs.begin(), programs.end(),
                             [](const WatchedProgram& p) { return p.name == "Sync2"; }));
    EXPECT_EQ(posted.size(), 2u);
}

// The server's Inhibited property (KDE's Do Not Disturb) holds notifications back too.
TEST_F(NotificationWatchTest, TheServersInhibitionHoldsThemBack) {
    REQUIRE_NOTIFY_SEND();
    // Set before the watch starts, so that its first reading of the property already finds it.
    service->inhibited = true;
    startWatch({}, true);
    ASSERT_TRUE(watch->setWatching(true));
    ASSERT_TRUE(watch->allow("Mail", false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch->monitoring(); }, 10000));
    // The property is read in the background. Sending before the watch knows of it could let
    // "hush" through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch->desktopDoNotDisturb(); }, 10000));
    send({QStringLiteral("-a"), QStringLiteral("Mail"), QStringLiteral("hush")});
    send({QStringLiteral("-a"), QStringLiteral("Sync"), QStringLiteral("sync")});
    ASSERT_TRUE(seen("Sync"));
    EXPECT_TRUE(posted.empty());
    EXPECT_NE(watch->describe().find("The desktop's Do Not Disturb: on"), std::string::npos);
}

TEST_F(NotificationWatchTest, DenyTakesDownThatProgramsNoticesOnly) {
    startWatching();
    ASSERT_TRUE(watch->allow("Mail", false));
    // One program's name begins with the other's, and so do the notice names "desktop-Mail-1" and
    // "desktop-Mail-x-2". Denying Mail must go by the program and not by the start of the notice's
    // name.
    ASSERT_TRUE(watch->allow("Mail-x", false));
    for (const auto& [id, app] : {std::pair{1u, "Mail"}, {2u, "Mail-x"}}) {
        WatchEvent event;
        event.id = id;
        event.appName = app;
        event.summary = "hello";
        // Handed over directly with made-up ids, so this test needs no notify-send.
        watch->handle(event);
    }
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_TRUE(watch->deny("Mail"));
    EXPECT_EQ(dismissed, std::vector<std::string>{"desktop-Mail-1"});
    EXPECT_FALSE(watch->deny("Nobody"));
    EXPECT_FALSE(watch->allow("bad\nname", false));
}

TEST_F(NotificationWatchTest, FloodOfManyProgramsAndHugeBodiesStaysBounded) {
    startWatching();
    ASSERT_TRUE(watch->allow("Mail", true));
    QDBusConnection client = bus.connect(QStringLiteral("flood"));
    const QString huge(1024 * 1024, QLatin1Char('z'));
    const auto notify = [&](const QString& app, const QString& body) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        // The C++ types make up the call's signature, so each must match Notify's order: program,
        // replaced id, icon, summary, body, actions, hints, timeout. uint(0) replaces nothing and
        // -1 leaves the timeout to the server.
        call << app << uint(0) << QString() << QStringLiteral("summary") << body << QStringList()
             << QVariantMap() << -1;
        return client.asyncCall(call);
    };
    std::vector<QDBusPendingCall> calls;
    for (int i = 0; i < 10000; ++i) {
        // 400 different names are twice the 200 the watch may remember, and every thousandth call,
        // ten in all, carries a body of one megabyte.
        calls.push_back(notify(QStringLiteral("app%1").arg(i % 400),
                               i % 1000 == 0 ? huge : QStringLiteral("b")));
        // Turns the loop now and then, so that the server can answer and the watch can empty its
        // queue while the flood is still being sent.
        if (i % 500 == 0)
            QCoreApplication::processEvents();
    }
    // Every call answered (or refused by the bus's limits) before the one that must show.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // A call that ended in an error counts as finished too, so calls refused by the bus do
            // not stall the wait.
            return std::all_of(calls.begin(), calls.end(),
                               [](const QDBusPendingCall& call) { return call.isFinished(); });
        },
        60000));
    (void)notify(QStringLiteral("Mail"), huge);
    // It is seen whatever was dropped on the way.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !posted.empty() && posted.back().first.notice.text.starts_with("summary: zzz");
        },
        60000));
    // "summary: " takes 9 characters, which leaves 491 of the million in the body.
    EXPECT_EQ(posted.back().first.notice.text.size(), 500u);
    EXPECT_LE(watch->settings().programs.size(), kMaxWatchedPrograms);
    EXPECT_EQ(watch->settings().programs.front().name, "Mail");  // allowed: never pushed out
    EXPECT_EQ(watch->problem(), "");
}

TEST_F(NotificationWatchTest, ABusThatGoesAwayIsSaidAndNothingCrashes) {
    // A bus of its own, because the fixture's service is connected to the other one and that has
    // to outlive the watch.
    auto other = std::make_unique<PrivateBus>();
    ASSERT_TRUE(other->isRunning());
    startWatching(other->address());
    other.reset();
    // The loss is noticed on the monitor's thread and reaches the watch as a queued event, so the
    // sentence appears only after the loop has turned.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watch->problem().empty(); }, 10000));
    EXPECT_EQ(watch->problem(), "The session bus went away.");
    EXPECT_NE(watch->describe().find("went away"), std::string::npos);
}

}  // namespace
}  // namespace velmora
