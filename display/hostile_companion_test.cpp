// The real velmora-display against a hostile companion: the kit's host role in this process
// sending a huge snapshot, snapshots out of order, messages with absurd seconds, pictures whose
// bytes do not match their size, statuses for requests never made and a notice stamped an hour
// ahead, while the frame stream's reader stops reading. The display keeps running and ends up
// drawing the last sane state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "app/testing/app_testing.h"
#include "display/display_model.h"
#include "display/testing/read_frame.h"
#include "kit/compositor/compositor.h"
#include "kit/link/frame_codec.h"
#include "kit/link/testing/link_testing.h"
#include "kit/wire/wire_coding.h"

namespace velmora::display {
namespace {

using velmora::testing::TestHost;

Uuid numbered(int n) {
    std::array<std::uint8_t, 16> b{};
    b[0] = 0x40;
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

TEST(HostileCompanion, TheDisplaySurvivesAndShowsTheLastSaneState) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString framePath = dir.filePath(QStringLiteral("frame.png"));
    const QString fifo = dir.filePath(QStringLiteral("frames.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A reader that never reads: the pipe fills and stays full.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    // A companion that piles everything up at once rather than pacing it.
    TestHost host([](PeerLinkOptions& o) {
        o.silenceLimit = std::chrono::milliseconds(30000);
        o.maxUnsentBytes = 512 * 1024 * 1024;
    });
    Peer display;
    host.link->onMessage = [&](const WireMessage& m, const Peer& p) {
        if (m.as<WireMessage::Hello>())
            display = p;
    };

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    apptest::Child app(
        QStringLiteral(VELMORA_DISPLAY_BINARY),
        {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(host.link->port()),
         QStringLiteral("--name"), QStringLiteral("Target"), QStringLiteral("--frame-out"),
         framePath, QStringLiteral("--frame-stream"), fifo, QStringLiteral("--24h"),
         QStringLiteral("--no-night-dim")},
        env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.isNull(); }, 30000));
    const auto send = [&](WireMessage m) { ASSERT_TRUE(host.link->send(m, QList<Peer>{display})); };
    const Date now = Date::now();

    // A snapshot of 20,000 tasks with titles of 1,000 characters in many scripts (20 MB).
    std::vector<DeckTask> tasks;
    std::string title;
    for (int i = 0; i < 100; ++i)
        title += "Ça va? 東京 🙂 ";
    title.resize(1000);
    for (int i = 0; i < 20000; ++i)
        tasks.emplace_back(numbered(i), title, i % 3 == 0, now);
    const DeckState huge(10, std::move(tasks), numbered(7), now, DeckMode::Tasks, now);
    send(WireMessage{WireMessage::Snapshot{huge}});

    compositor::DisplayInput expected;
    expected.link.phase = compositor::LinkView::Phase::Connected;
    expected.use24Hour = true;
    expected.dimAtNight = false;
    expected.utcOffsetSeconds =
        static_cast<std::int32_t>(QDateTime::currentDateTime().offsetFromUtc());
    const auto settlesOn = [&](const DeckState& state) {
        expected.state = state;
        return QTest::qWaitFor(
            [&] {
                const auto f = testing::readFrame(framePath);
                return f && *f == compositor::compose(expected, Date::now());
            },
            120000);
    };
    // Titles are cut to what the display keeps.
    std::vector<DeckTask> cut = huge.tasks();
    for (DeckTask& t : cut)
        t.title = clipText(t.title, kMaxTitleCharacters);
    DeckState shownHuge = huge;
    shownHuge.setTasks(std::move(cut));
    EXPECT_TRUE(settlesOn(shownHuge)) << "the huge snapshot on the panel";

    // Then, all at once: an older snapshot, absurd messages, pictures whose bytes do not match
    // their size, a status for a request never made, and finally a sane state.
    send(WireMessage{WireMessage::Snapshot{DeckState(
        3, {DeckTask(numbered(2), "STALE", false, now)}, numbered(2), now, DeckMode::Tasks, now)}});
    for (const double seconds : {1e300, -1e300, -1.0, 0.0, 5e-324, 365.0 * 86400})
        send(WireMessage{WireMessage::Message{std::string(10000, 'M'), seconds}});
    for (const auto& [w, h, bytes] : std::vector<std::tuple<std::int64_t, std::int64_t, int>>{
             {100000, 100000, 3}, {-5, 10, 30}, {0, 0, 0}, {40, 16, 1919}, {1, 1, 3000000}})
        send(WireMessage{WireMessage::Wallpaper{
            WallpaperImage{numbered(99), w, h, std::vector<std::uint8_t>(bytes, 0x7f), true}}});
    send(WireMessage{WireMessage::VoiceStatusUpdate{numbered(5), VoiceStatus::reply("WHO ASKED")}});
    send(WireMessage{WireMessage::Wallpaper{std::nullopt}});
    // The last message passes once (0 seconds), then the sane state shows.
    send(WireMessage{WireMessage::Message{"BYE", 0}});
    const DeckState sane(12, {DeckTask(numbered(1), "SANE", false, now)}, numbered(1), now,
                         DeckMode::Tasks, now);
    send(WireMessage{WireMessage::Snapshot{sane}});
    EXPECT_TRUE(settlesOn(sane)) << "the display did not settle on the last sane state";
    if (qEnvironmentVariableIsSet("VELMORA_SHOTS")) {
        QFile::copy(framePath,
                    qEnvironmentVariable("VELMORA_SHOTS") + QStringLiteral("/hostile-shown.png"));
        QFile e(qEnvironmentVariable("VELMORA_SHOTS") + QStringLiteral("/hostile-expected.png"));
        if (e.open(QIODevice::WriteOnly))
            e.write(QByteArray::fromStdString(
                compositor::encodePng(compositor::compose(expected, Date::now()))));
    }
    EXPECT_EQ(app.process().state(), QProcess::Running);

    // A board whose notice came up an hour from now by the companion's clock: the display counts
    // it from its arrival, and its frame shows it over the state.
    Notice held;
    held.name = "held";
    held.text = "HELD";
    held.hold = true;
    held.source = "http";
    held.postedAt = Date{Date::now().seconds + 3600};
    held.shownAt = held.postedAt;
    send(WireMessage{WireMessage::BoardUpdate{Board::fromRecords({held}, {})}});
    held.shownAt = Date::now();  // a short, still text: the frame is the same from any moment
    expected.board = Board::fromRecords({held}, {});
    EXPECT_TRUE(settlesOn(sane)) << "the notice of a companion whose clock runs ahead";
    expected.board.reset();
    send(WireMessage{WireMessage::BoardUpdate{Board{}}});
    EXPECT_TRUE(settlesOn(sane)) << "the notice taken off the board";

    // The stream's reader wakes up: what it reads is whole frames, the last one the frame shown.
    const auto shown = testing::readFrame(framePath);
    ASSERT_TRUE(shown);
    const QByteArray shownBytes(reinterpret_cast<const char*>(shown->bytes().data()), 1920);
    QByteArray streamed;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
                streamed.append(buffer, n);
            return streamed.size() % 1920 == 0 && streamed.right(1920) == shownBytes;
        },
        10000))
        << streamed.size() << " bytes streamed";
    ::close(reader);
    EXPECT_EQ(streamed.size() % 1920, 0);
    EXPECT_EQ(app.process().state(), QProcess::Running);
}

// The window's frame clock while a 32 MiB snapshot arrives and is decoded, and then while a
// flood of small snapshots arrives: a scene animates (a frame every 1/30 s), and the frames
// streamed through --frame-stream keep coming until the last snapshot shows. Before, decoding
// stalled the window's thread for seconds on end, and each message put the next frame off.
// The companion here keeps the link's default send limits: a pong queued behind the 32 MiB frame
// while the display takes it in must not end the session.
TEST(HostileCompanion, FramesKeepComingWhileA32MiBSnapshotOrAFloodArrives) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString framePath = dir.filePath(QStringLiteral("frame.png"));
    const QString fifo = dir.filePath(QStringLiteral("frames.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    TestHost host([](PeerLinkOptions& o) { o.silenceLimit = std::chrono::milliseconds(60000); });
    Peer display;
    host.link->onMessage = [&](const WireMessage& m, const Peer& p) {
        if (m.as<WireMessage::Hello>())
            display = p;
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    apptest::Child app(
        QStringLiteral(VELMORA_DISPLAY_BINARY),
        {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(host.link->port()),
         QStringLiteral("--frame-out"), framePath, QStringLiteral("--frame-stream"), fifo,
         QStringLiteral("--24h"), QStringLiteral("--no-night-dim")},
        env);

    // Every frame the display streams, with the time it was read, on a thread of its own.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> frames;
    std::atomic<bool> stop{false};
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::thread reader([&] {
        char buffer[1920];
        std::size_t have = 0;
        while (!stop) {
            const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
            if (n <= 0) {  // nothing yet, or no writer yet
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            have += static_cast<std::size_t>(n);
            if (have == sizeof buffer) {
                have = 0;
                const std::lock_guard lock(mutex);
                frames.push_back(std::chrono::steady_clock::now());
            }
        }
    });
    // However the test ends, the reader stops before its variables go.
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& thread;
        int fd;
        ~Joined() {
            stop = true;
            thread.join();
            ::close(fd);
        }
    } joined{stop, reader, fd};

    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.isNull(); }, 60000));
    const auto send = [&](const DeckState& state) {
        return host.link->send(WireMessage{WireMessage::Snapshot{state}}, QList<Peer>{display});
    };
    const auto framesBetween = [&](std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) {
        const std::lock_guard lock(mutex);
        return std::count_if(frames.begin(), frames.end(),
                             [&](auto t) { return t >= from && t <= to; });
    };
    const Date now = Date::now();
    std::int64_t revision = 0;
    const auto fire = [&](std::vector<DeckTask> tasks) {
        return DeckState(++revision, std::move(tasks), std::nullopt, now, DeckMode::Wallpaper, now,
                         std::nullopt, std::nullopt, std::nullopt,
                         Look{Backdrop::Fire, false, false}, now);
    };
    ASSERT_TRUE(send(fire({})));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::lock_guard lock(mutex);
            return frames.size() > 30;
        },
        60000))
        << "no frames before the snapshots";

    // A still task frame that tells the last snapshot of a case has shown.
    compositor::DisplayInput expected;
    expected.link.phase = compositor::LinkView::Phase::Connected;
    expected.use24Hour = true;
    expected.dimAtNight = false;
    expected.utcOffsetSeconds =
        static_cast<std::int32_t>(QDateTime::currentDateTime().offsetFromUtc());
    const auto shows = [&](const DeckState& state) {
        std::vector<DeckTask> cut = state.tasks();
        for (DeckTask& t : cut)
            t.title = clipText(t.title, kMaxTitleCharacters);
        expected.state = state;
        expected.state->setTasks(std::move(cut));
        const compositor::Frame frame = compositor::compose(expected, Date::now());
        return QTest::qWaitFor(
            [&] {
                const auto f = testing::readFrame(framePath);
                return f && *f == frame;
            },
            300000);
    };

    // As many tasks as keep the message within the protocol's 32 MiB.
    const std::string title(1000, 'x');
    std::vector<DeckTask> tasks;
    for (int i = 0; i < 40000; ++i)
        tasks.emplace_back(numbered(i), title, false, now);
    tasks.front().title = "BIG";
    DeckState big(++revision, std::move(tasks), numbered(0), now, DeckMode::Tasks, now);
    std::size_t bytes = 0;
    for (;;) {
        bytes = WireCoding::encode(WireMessage{WireMessage::Snapshot{big}})->size();
        if (bytes <= kMaxFramePayloadBytes)
            break;
        std::vector<DeckTask> fewer = big.tasks();
        fewer.resize(fewer.size() * kMaxFramePayloadBytes / bytes * 99 / 100);
        big.setTasks(std::move(fewer));
    }
    ASSERT_GT(bytes, kMaxFramePayloadBytes - 512 * 1024);

    // Each case sends its snapshots, the last one a still task frame, and is timed from the
    // first send to that frame showing.
    struct Case {
        const char* name;
        std::function<void()> sendAll;
        DeckState last;
    };
    const DeckState afterFlood(0, {DeckTask(numbered(1), "LAST", false, now)}, numbered(1), now,
                               DeckMode::Tasks, now);
    const std::vector<Case> cases{
        {"one 32 MiB snapshot", [&] { ASSERT_TRUE(send(big)); }, big},
        {"a flood of small snapshots for 6 s",
         [&] {
             // As fast as this thread sends them, each one different, the scene still burning;
             // the link keeps at most one unsent snapshot queued, so the flood stays small.
             ASSERT_TRUE(send(fire({})));
             const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
             while (std::chrono::steady_clock::now() < until) {
                 ASSERT_TRUE(
                     send(fire({DeckTask(numbered(2), std::to_string(revision), false, now)})));
                 QCoreApplication::processEvents();
             }
             DeckState last = afterFlood;
             last.revision = ++revision;
             ASSERT_TRUE(send(last));
         },
         afterFlood},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = std::chrono::steady_clock::now();
        c.sendAll();
        if (::testing::Test::HasFatalFailure())
            return;
        const bool shown = shows(c.last);
        const auto shownAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(shown) << "the last snapshot never showed";
        ASSERT_EQ(app.process().state(), QProcess::Running);

        // Frames kept coming meanwhile: the scene changes every frame, so a window that keeps
        // its clock draws about 30 a second; one stuck decoding, or whose clock each message
        // puts off, draws next to none. Only a few are asked for, as the machine may be loaded;
        // the figures are the display bench's to give.
        const double seconds = std::chrono::duration<double>(shownAt - sent).count();
        const auto during = framesBetween(sent, shownAt);
        std::printf("%s: shown after %.2f s, %td frames meanwhile\n", c.name, seconds, during);
        EXPECT_GE(during, 10) << "after " << seconds << " s";

        // Back to the burning scene for the next case.
        ASSERT_TRUE(send(fire({})));
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return framesBetween(back, std::chrono::steady_clock::now()) > 30; }, 60000))
            << "the scene did not burn again";
    }
}

// A companion that never stops sending states: each newest state reaches the frame while the
// flood goes on. The flood is a stream of snapshots that all look alike, each with a revision of
// its own; now and then one that looks different comes, and the flood goes on looking like it.
// A display that took every snapshot in turn fell further behind with every round (it read
// faster than it decoded), so a later round's state never came within the deadline; one that
// passes over the snapshots a newer one replaces shows each round's within a frame or two.
TEST(HostileCompanion, TheNewestStateShowsWhileAFloodGoesOn) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString framePath = dir.filePath(QStringLiteral("frame.png"));
    TestHost host([](PeerLinkOptions& o) { o.silenceLimit = std::chrono::milliseconds(60000); });
    Peer display;
    host.link->onMessage = [&](const WireMessage& m, const Peer& p) {
        if (m.as<WireMessage::Hello>())
            display = p;
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    apptest::Child app(
        QStringLiteral(VELMORA_DISPLAY_BINARY),
        {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(host.link->port()),
         QStringLiteral("--frame-out"), framePath, QStringLiteral("--24h"),
         QStringLiteral("--no-night-dim")},
        env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.isNull(); }, 60000));

    const Date now = Date::now();
    std::int64_t revision = 0;
    const auto titled = [&](const std::string& title) {
        return DeckState(0, {DeckTask(numbered(1), title, false, now)}, numbered(1), now,
                         DeckMode::Tasks, now);
    };
    // One more snapshot of `state`, under a revision of its own: a new state to the display,
    // the same frame.
    const auto sendAgain = [&](DeckState state) {
        state.revision = ++revision;
        return host.link->send(WireMessage{WireMessage::Snapshot{std::move(state)}},
                               QList<Peer>{display});
    };
    compositor::DisplayInput expected;
    expected.link.phase = compositor::LinkView::Phase::Connected;
    expected.use24Hour = true;
    expected.dimAtNight = false;
    expected.utcOffsetSeconds =
        static_cast<std::int32_t>(QDateTime::currentDateTime().offsetFromUtc());

    // A second of flood to begin with, then round after round.
    const DeckState first = titled("FLOOD");
    const auto warmUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < warmUp) {
        ASSERT_TRUE(sendAgain(first));
        QCoreApplication::processEvents();
    }
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        const DeckState newest = titled("ROUND " + std::to_string(round));
        expected.state = newest;
        // The flood goes on while the frame is looked at, every 10 ms, until the round's state
        // shows or the deadline passes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto nextLook = std::chrono::steady_clock::now();
        std::int64_t sent = 0;
        bool shown = false;
        while (!shown && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(sendAgain(newest));
            ++sent;
            QCoreApplication::processEvents();
            if (std::chrono::steady_clock::now() >= nextLook) {
                nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
                const auto f = testing::readFrame(framePath);
                shown = f && *f == compositor::compose(expected, Date::now());
            }
        }
        std::printf("round %d: shown after %lld snapshots\n", round, static_cast<long long>(sent));
        ASSERT_TRUE(shown) << "not shown after " << sent << " snapshots";
        ASSERT_EQ(app.process().state(), QProcess::Running);
    }
}

}  // namespace
}  // namespace velmora::display
