// Now playing through a real companion: `velmora watch player on|off`, a real mpv with the
// MPRIS script on a private session bus, the card on the board, the switch in the settings.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include "app/testing/app_testing.h"
#include "companion/desktop/testing/private_bus.h"
#include "companion/desktop/testing/tagged_wav.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

using MediaAppTest = apptest::CompanionFixture;

// The player runs from before the switch is turned on until the end, so a card that comes or goes
// is due to the switch or to Pause and Play, not to mpv starting or ending.
TEST_F(MediaAppTest, WatchPlayerShowsWhatMpvPlaysUntilPausedOrSwitchedOff) {
    const QString mpv = QStandardPaths::findExecutable(QStringLiteral("mpv"));
    const QString script = QStringLiteral("/usr/lib/mpv-mpris/mpris.so");
    if (mpv.isEmpty() || !QFile::exists(script))
        GTEST_SKIP() << "mpv or mpv-mpris is not installed";
    // A bus of the test's own keeps the players of the person's session out of the result. Its
    // address has to be in `env` before the companion and mpv start, since a process gets its
    // environment at the start.
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    auto companion = startCompanion();

    QFile file(dir.filePath(QStringLiteral("tune.wav")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray wav = testing::wavWithTags(30);
    ASSERT_EQ(file.write(wav), wav.size());
    file.close();
    // --no-config keeps the person's mpv settings out, the null outputs need neither sound card
    // nor screen, and the endless loop keeps the short file playing through the waits below.
    QProcess player;
    player.setProcessEnvironment(env);
    player.start(mpv, {QStringLiteral("--no-config"), QStringLiteral("--ao=null"),
                       QStringLiteral("--vo=null"), QStringLiteral("--no-terminal"),
                       QStringLiteral("--script=") + script, QStringLiteral("--loop-file=inf"),
                       file.fileName()});
    if (!player.waitForStarted(10000))
        GTEST_SKIP() << "mpv does not start here: " << player.errorString().toStdString();
    // A failed ASSERT returns from the test at once; the guard ends mpv on that way out too.
    auto stop = qScopeGuard([&] {
        player.kill();
        player.waitForFinished(10000);
    });
    QDBusConnection keys = bus.connect(QStringLiteral("keys"));
    const QString name = QStringLiteral("org.mpris.MediaPlayer2.mpv");
    // Waits until mpv is on the bus. Without this, the empty board checked below would prove
    // nothing, as there might be no player yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys.interface()->isServiceRegistered(name).value(); },
                                20000));

    auto cards = [&] {
        auto [code, out] = command({QStringLiteral("board"), QStringLiteral("--json")});
        EXPECT_EQ(code, 0) << out;
        auto parsed = json::parse(out);
        return parsed && parsed->is_object() ? (*parsed)["cards"] : Json::array();
    };
    // Declared last, so it runs first when the test ends, with the companion still there. The
    // condition that stays false is just a pause of 100 ms to collect the last output, which is
    // printed if something failed.
    auto dump = qScopeGuard([&] {
        companion->waitUntil([] { return false; }, 100);
        if (::testing::Test::HasFailure())
            for (const std::string& line : companion->lines())
                std::fprintf(stderr, "companion: %s\n", line.c_str());
    });
    EXPECT_TRUE(cards().empty());  // off on a new installation: a playing mpv shows nothing

    auto [on, said] =
        command({QStringLiteral("watch"), QStringLiteral("player"), QStringLiteral("on")});
    ASSERT_EQ(on, 0) << said;
    Json shown;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The size is checked before c[0] is touched. A card without the full text or without
            // progress leaves `shown` null, and the wait goes on.
            const Json c = cards();
            if (c.size() == 1 && c[0]["text"] == "Morning Tune — Ana Lind" &&
                c[0].contains("progress"))
                shown = c[0];
            return !shown.is_null();
        },
        30000));
    EXPECT_EQ(shown["name"], "now-playing");
    EXPECT_EQ(shown["icon"], "music");
    EXPECT_EQ(shown["source"], "player");
    // Reads the companion's settings file itself: "watch/player" is the key player in the section
    // [watch].
    EXPECT_EQ(
        QSettings(dir.filePath(QStringLiteral("config/velmora/velmora.conf")), QSettings::IniFormat)
            .value(QStringLiteral("watch/player"))
            .toBool(),
        true);

    // The blocking call waits for mpv's reply, not for the companion to notice the change, so the
    // board is polled afterwards.
    keys.call(QDBusMessage::createMethodCall(name, QStringLiteral("/org/mpris/MediaPlayer2"),
                                             QStringLiteral("org.mpris.MediaPlayer2.Player"),
                                             QStringLiteral("Pause")),
              QDBus::Block, 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards().empty(); }, 30000));

    keys.call(QDBusMessage::createMethodCall(name, QStringLiteral("/org/mpris/MediaPlayer2"),
                                             QStringLiteral("org.mpris.MediaPlayer2.Player"),
                                             QStringLiteral("Play")),
              QDBus::Block, 5000);
    // Playing again brings the card back with the switch left as it was.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards().size() == 1; }, 30000));
    auto [off, offSaid] =
        command({QStringLiteral("watch"), QStringLiteral("player"), QStringLiteral("off")});
    ASSERT_EQ(off, 0) << offSaid;
    // No polling here: the card must be gone by the time the command returns, although mpv is
    // still playing.
    EXPECT_TRUE(cards().empty());

    // The microphone's switch is saved like the player's (ON AIR itself: on_air_test.cpp).
    auto [mic, micSaid] =
        command({QStringLiteral("watch"), QStringLiteral("microphone"), QStringLiteral("on")});
    EXPECT_EQ(mic, 0) << micSaid;
    EXPECT_EQ(
        QSettings(dir.filePath(QStringLiteral("config/velmora/velmora.conf")), QSettings::IniFormat)
            .value(QStringLiteral("watch/microphone"))
            .toBool(),
        true);

    auto [listed, listing] = command({QStringLiteral("watch")});
    EXPECT_EQ(listed, 0) << listing;
    // Both switches as the commands above left them: the player off again, the microphone on.
    EXPECT_NE(listing.find("Now playing: off\nON AIR: on\n"), std::string::npos) << listing;

    auto [bad, badSaid] =
        command({QStringLiteral("watch"), QStringLiteral("player"), QStringLiteral("loud")});
    // A value other than on or off is a usage error, status 2, like the bad arguments of the other
    // commands.
    EXPECT_EQ(bad, 2);
    EXPECT_NE(badSaid.find("watch player wants on or off"), std::string::npos) << badSaid;
}

}  // namespace
}  // namespace velmora
