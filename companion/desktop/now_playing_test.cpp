/*
 * Checks the text, length and card functions directly, then drives NowPlaying over a private bus.
 * NowPlayingTest supplies the bus, a watcher that starts switched off, and a list of the cards its
 * sink received. One test sends signals from connections that pose as players; the other runs mpv
 * and follows its real track. Results arrive through the event loop, so the tests wait on a
 * condition with qWaitFor instead of checking straight after a send.
 */
#include "companion/desktop/now_playing.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "companion/desktop/testing/private_bus.h"
#include "companion/desktop/testing/tagged_wav.h"

namespace velmora {
namespace {

using testing::PrivateBus;

TEST(NowPlayingText, IsBoundedAndCleaned) {
    // In the second row the newline and tab fold into one space and the escape character leaves
    // another, which gives "a b [31m". The row with a million letters checks the cut, and the one
    // of only separators must come out empty.
    struct Case {
        QString given;
        int limit;
        QString shown;
    } cases[] = {
        {QStringLiteral("Morning Tune"), 200, QStringLiteral("Morning Tune")},
        {QStringLiteral("  a\n\tb\x1b[31m  "), 200, QStringLiteral("a b [31m")},
        {QStringLiteral("x\u202Eevil\u2066"), 200, QStringLiteral("xevil")},
        {QString(1'000'000, QLatin1Char('z')), 200, QString(200, QLatin1Char('z'))},
        {QStringLiteral("\u0085\u2028"), 200, QString()},
        {QStringLiteral("abc def"), 4, QStringLiteral("abc ")},
    };
    // The message shows 40 characters at most, so a failure in the long row does not flood the
    // log.
    for (const Case& c : cases)
        EXPECT_EQ(cleanPlayerText(c.given, c.limit), c.shown) << c.given.left(40).toStdString();
}

TEST(NowPlayingText, NonsenseLengthsAreUnknown) {
    EXPECT_EQ(sensibleLength(QVariant::fromValue(qlonglong{180'000'000})), 180'000'000);
    EXPECT_EQ(sensibleLength(QVariant::fromValue(qulonglong{5})), 5);
    EXPECT_EQ(sensibleLength(QVariant::fromValue(qlonglong{-1})), std::nullopt);
    // Fits a signed 64-bit integer but is far above the seven-day limit of 604,800,000,000.
    EXPECT_EQ(sensibleLength(QVariant::fromValue(qlonglong{1'000'000'000'000'000'000})),
              std::nullopt);
    // Above the signed 64-bit maximum of about 9.2e18, so it must be rejected before it is cast to
    // signed.
    EXPECT_EQ(sensibleLength(QVariant::fromValue(qulonglong{18'000'000'000'000'000'000u})),
              std::nullopt);
    // A number written as text is not parsed.
    EXPECT_EQ(sensibleLength(QVariant(QStringLiteral("12"))), std::nullopt);
    EXPECT_EQ(sensibleLength(QVariant(1e300)), std::nullopt);

    EXPECT_EQ(nowPlayingCard(QStringLiteral("T"), QStringLiteral("A"), 100, 50),
              (NowPlayingCard{"T — A", 50}));
    // A position past the end is held at the length: 500 becomes 100, so the bar is full.
    EXPECT_EQ(nowPlayingCard(QStringLiteral("T"), {}, 100, 500), (NowPlayingCard{"T", 100}));
    // Without a length there is no bar, but the text alone still makes a card.
    EXPECT_EQ(nowPlayingCard(QStringLiteral("T"), {}, std::nullopt, 5), (NowPlayingCard{"T", {}}));
    EXPECT_EQ(nowPlayingCard({}, {}, 100, 5), std::nullopt);
}

// Players on a private bus, made by the test: a connection that owns a player's name and sends
// its PropertiesChanged as a player does (it answers no calls, as a player that hangs).
class NowPlayingTest : public ::testing::Test {
  protected:
    // The 100 ms interval replaces the default of 5 s so that the moving bar can be seen within a
    // short test.
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        watcher = std::make_unique<NowPlaying>(
            bus.connect(QStringLiteral("companion")),
            [this](const std::optional<NowPlayingCard>& card) { cards.push_back(card); },
            std::chrono::milliseconds(100));
    }
    // The short name serves both as the connection's name and as the end of the bus name, so each
    // player in a test needs its own.
    QDBusConnection player(const QString& name) {
        QDBusConnection c = bus.connect(name);
        EXPECT_TRUE(c.registerService(QStringLiteral("org.mpris.MediaPlayer2.") + name));
        return c;
    }
    static void send(QDBusConnection& c, const QVariantMap& changed) {
        QDBusMessage m = QDBusMessage::createSignal(
            QStringLiteral("/org/mpris/MediaPlayer2"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        // The arguments are the interface, the changed properties and the list of invalidated
        // ones. propertiesChanged needs at least the first two.
        m << QStringLiteral("org.mpris.MediaPlayer2.Player") << changed << QStringList();
        c.send(m);
    }
    static QVariantMap track(const QString& title, const QVariant& length) {
        QVariantMap metadata{{QStringLiteral("xesam:title"), title},
                             {QStringLiteral("xesam:artist"), QStringList{QStringLiteral("Ana")}}};
        // An invalid QVariant stands for a track without a length, so the key is left out
        // altogether.
        if (length.isValid())
            metadata.insert(QStringLiteral("mpris:length"), length);
        return {{QStringLiteral("Metadata"), metadata},
                {QStringLiteral("PlaybackStatus"), QStringLiteral("Playing")}};
    }
    // Checks that a card exists before reading its text, because the wait may begin while nothing
    // is shown.
    bool waitForText(const std::string& text) {
        return QTest::qWaitFor([&] { return watcher->shown() && watcher->shown()->text == text; },
                               20000);
    }
    bool waitForNone() {
        return QTest::qWaitFor([&] { return !watcher->shown(); }, 10000);
    }

    PrivateBus bus;
    std::unique_ptr<NowPlaying> watcher;
    // Destroyed before watcher, as members go in reverse order. That is harmless because the
    // destructor of NowPlaying clears its sink before it publishes.
    std::vector<std::optional<NowPlayingCard>> cards;
};

TEST_F(NowPlayingTest, OffShowsNothingAndTheLatestStartedPlayerWins) {
    QDBusConnection one = player(QStringLiteral("one"));
    send(one, track(QStringLiteral("First"), {}));
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(cards.empty());  // off: nothing watched

    // The first player owns its name already and has to be found through ListNames; the second
    // registers after the subscriptions and can arrive through NameOwnerChanged.
    watcher->setEnabled(true);
    QDBusConnection two = player(QStringLiteral("two"));
    // The watcher learns the players from the bus before their signals count: resend until seen.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Sending the same state again is harmless: a player that is already playing keeps its
            // start number.
            send(one, track(QStringLiteral("First"), {}));
            QTest::qWait(20);
            return watcher->shown().has_value();
        },
        10000));
    EXPECT_EQ(watcher->shown()->text, "First — Ana");
    // Its first "Playing" takes a higher start number than the other player's, so it wins although
    // both play.
    send(two, track(QStringLiteral("Second"), QVariant::fromValue(qlonglong{-1})));
    ASSERT_TRUE(waitForText("Second — Ana"));
    EXPECT_EQ(watcher->shown()->progress, std::nullopt);  // a length of -1 is no length

    // Carries only the status. The player stays in the list with its title but can no longer win.
    send(two, {{QStringLiteral("PlaybackStatus"), QStringLiteral("Paused")}});
    ASSERT_TRUE(waitForText("First — Ana"));  // back to the one still playing
    // The name's new owner is now empty, so the entry is forgotten; the other player is paused and
    // nothing is left to show.
    ASSERT_TRUE(one.unregisterService(QStringLiteral("org.mpris.MediaPlayer2.one")));
    ASSERT_TRUE(waitForNone());  // the player left the bus

    send(two, track(QString(QStringLiteral("\x1b]0;x\x07") + QString(5000, QLatin1Char('t'))),
                    QVariant::fromValue(qulonglong{1'000'000'000'000'000'000u})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return watcher->shown().has_value(); }, 10000));
    // The leading escape character is dropped without leaving a space, since nothing precedes it,
    // so the card begins with the bracket.
    EXPECT_EQ(watcher->shown()->text.rfind("]0;x", 0), 0u);
    // The size is in bytes. The title takes 200, and the separator and "Ana" add 8, because the
    // dash is three bytes in UTF-8: 208 in all.
    EXPECT_LE(watcher->shown()->text.size(), std::size_t{kTitleLimit + 10});
    EXPECT_EQ(watcher->shown()->progress, std::nullopt);

    watcher->setEnabled(false);
    // No wait is needed, because switching off publishes before it returns.
    EXPECT_EQ(watcher->shown(), std::nullopt);
}

TEST_F(NowPlayingTest, RealPlayerShowsItsTrackAndAMovingBarAndPauseRemovesIt) {
    const QString mpv = QStandardPaths::findExecutable(QStringLiteral("mpv"));
    const QString script = QStringLiteral("/usr/lib/mpv-mpris/mpris.so");
    if (mpv.isEmpty() || !QFile::exists(script))
        GTEST_SKIP() << "mpv or mpv-mpris is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("tune.wav")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(testing::wavWithTags(20)), testing::wavWithTags(20).size());
    file.close();

    // Switched on before the player starts, so this player is met as it joins the bus.
    watcher->setEnabled(true);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Puts the player on the private bus; with the inherited address it would appear in the user's
    // own session.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    // Home and configuration point into the temporary directory, so the user's own settings and
    // scripts do not change the result.
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The null outputs need no sound card or display, and the endless loop keeps the file playing
    // however long the waits below take.
    process.start(mpv, {QStringLiteral("--no-config"), QStringLiteral("--ao=null"),
                        QStringLiteral("--vo=null"), QStringLiteral("--no-terminal"),
                        QStringLiteral("--script=") + script, QStringLiteral("--loop-file=inf"),
                        file.fileName()});
    if (!process.waitForStarted(10000))
        GTEST_SKIP() << "mpv does not start here: " << process.errorString().toStdString();
    // A failed ASSERT returns from the test, so the player is stopped by a guard, which runs
    // before process itself is destroyed.
    auto stop = qScopeGuard([&] {
        process.kill();
        process.waitForFinished(10000);
    });

    // The player names the file until it has read the file's tags.
    ASSERT_TRUE(waitForText("Morning Tune — Ana Lind")) << process.readAll().toStdString();
    // The bar can come later than the text, since the position is asked for in a separate call.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return watcher->shown() && watcher->shown()->progress.has_value(); }, 20000));
    const int first = *watcher->shown()->progress;
    // The bar moves with the clock while the track plays (the test updates every 100 ms).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return watcher->shown() && watcher->shown()->progress > first; }, 20000));

    // Pause through the player's own MPRIS interface, as a desktop's media keys do.
    QDBusConnection control = bus.connect(QStringLiteral("keys"));
    // The call returns once the player has answered, but the watcher learns of the pause from a
    // signal, which the wait below lets through.
    control.call(QDBusMessage::createMethodCall(QStringLiteral("org.mpris.MediaPlayer2.mpv"),
                                                QStringLiteral("/org/mpris/MediaPlayer2"),
                                                QStringLiteral("org.mpris.MediaPlayer2.Player"),
                                                QStringLiteral("Pause")),
                 QDBus::Block, 5000);
    ASSERT_TRUE(waitForNone());
}

}  // namespace
}  // namespace velmora
