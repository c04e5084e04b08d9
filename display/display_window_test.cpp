// The window and the controller in this process against a companion stand-in (the kit's host
// role on 127.0.0.1): keys, taps and typed questions become the table's messages, the frame is
// drawn as dots, and full screen hides the cursor and holds off the screen saver.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "display/display_controller.h"
#include "display/dot_window.h"
#include "display/screen_saver.h"
#include "display/testing/read_frame.h"
#include "kit/link/testing/link_testing.h"

namespace velmora::display {
namespace {

using velmora::testing::TestHost;
using velmora::testing::waitUntil;

constexpr Date kStamp{1'800'000'000};

Uuid taskId(std::uint8_t n) {
    std::array<std::uint8_t, 16> b{};
    b[15] = n;
    return Uuid(b);
}

class DisplayWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        state = DeckState(
            1,
            {DeckTask(taskId(1), "one", false, kStamp), DeckTask(taskId(2), "two", false, kStamp)},
            taskId(1), kStamp, DeckMode::Tasks, kStamp);
        // The display pings at the protocol's pace; the host must not expect it sooner.
        host = std::make_unique<TestHost>(
            [](PeerLinkOptions& o) { o.silenceLimit = std::chrono::milliseconds(30000); });
        host->link->onMessage = [this](const WireMessage& m, const Peer& p) {
            host->received.append({m, p});
            peer = p;
            if (m.as<WireMessage::Hello>())
                host->link->send(WireMessage{WireMessage::Snapshot{state}}, QList<Peer>{p});
        };
        DisplayOptions options;
        options.hostAddress = QStringLiteral("127.0.0.1");
        options.hostPort = host->link->port();
        options.name = QStringLiteral("Window Test");
        options.configDirectory = dir.filePath(QStringLiteral("config"));
        options.frameOut = framePath();
        controller = std::make_unique<DisplayController>(options);
        window = std::make_unique<DotWindow>(*controller);
        window->resize(800, 320);
        window->show();
        controller->start();
        ASSERT_TRUE(waitUntil([&] { return controller->model().input().state.has_value(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The ops received since the last call, waiting for at least one message.
    std::vector<WireMessage> next(int timeoutMs = 15000) {
        waitUntil([&] { return host->received.size() > seen; }, timeoutMs);
        std::vector<WireMessage> out;
        for (; seen < host->received.size(); ++seen) {
            if (!host->received[seen].first.as<WireMessage::Hello>())
                out.push_back(host->received[seen].first);
        }
        return out;
    }
    std::vector<TaskOp> nextOps(int timeoutMs = 15000) {
        std::vector<TaskOp> ops;
        for (const auto& m : next(timeoutMs)) {
            if (const auto* o = m.as<WireMessage::Ops>())
                ops.insert(ops.end(), o->ops.begin(), o->ops.end());
        }
        return ops;
    }
    // With VELMORA_SHOTS set, the window as it looks now, for people to look at.
    void shot(const QString& name) {
        if (qEnvironmentVariableIsSet("VELMORA_SHOTS"))
            window->grab().save(qEnvironmentVariable("VELMORA_SHOTS") + QLatin1Char('/') + name +
                                QStringLiteral(".png"));
    }
    void key(int k, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, mods, text);
        QCoreApplication::sendEvent(window.get(), &press);
    }

    QString framePath() const { return dir.filePath(QStringLiteral("frame.png")); }

    QTemporaryDir dir;
    DeckState state;
    std::unique_ptr<TestHost> host;
    Peer peer;
    std::unique_ptr<DisplayController> controller;
    std::unique_ptr<DotWindow> window;
    qsizetype seen = 0;
};

// First in the file: Qt connects the session bus once per process, and later tests that go
// full screen would connect it to nothing.
// A fake org.freedesktop.ScreenSaver on a private session bus.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
  public:
    int held = 0;
    uint last = 0;
  public Q_SLOTS:
    uint Inhibit(const QString&, const QString&) {
        ++held;
        return ++last;
    }
    void UnInhibit(uint) { --held; }
};

TEST_F(DisplayWindowTest, FullScreenHidesTheStillCursorAndHoldsOffTheScreenSaver) {
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address=1")});
    if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(5000))
        GTEST_SKIP() << "no dbus-daemon";
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    // The window's inhibitor uses the session bus, which Qt connects on first use.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fake"));
    ASSERT_TRUE(service.isConnected());
    FakeScreenSaver saver;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    if (!QDBusConnection::sessionBus().isConnected() ||
        QDBusConnection::sessionBus().baseService().isEmpty())
        GTEST_SKIP() << "the session bus was connected before this test";

    ASSERT_TRUE(controller->isConnected());
    window->perform(Action::ToggleFullScreen);
    ASSERT_TRUE(waitUntil([&] { return window->isFullScreen(); }));
    EXPECT_TRUE(waitUntil([&] { return saver.held == 1; }));
    EXPECT_FALSE(window->isCursorHidden());
    EXPECT_TRUE(waitUntil([&] { return window->isCursorHidden(); },
                          DotWindow::kCursorHideMilliseconds + 2000));
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), window->mapToGlobal(QPointF(10, 10)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &move);
    EXPECT_FALSE(window->isCursorHidden());

    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !window->isFullScreen(); }));
    EXPECT_TRUE(waitUntil([&] { return saver.held == 0; }));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
    bus.kill();
    bus.waitForFinished();
}

TEST_F(DisplayWindowTest, KeysSendTheTablesChangesStampedByTheDisplay) {
    next();  // hello
    const Date before = Date::now();
    key(Qt::Key_Return);
    auto ops = nextOps();
    ASSERT_EQ(ops.size(), 2u);
    const auto* done = ops[0].as<TaskOp::SetDone>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, taskId(1));
    EXPECT_TRUE(done->done);
    EXPECT_GE(done->at, before);
    EXPECT_LE(done->at, Date::now());
    EXPECT_EQ(ops[1].as<TaskOp::Select>()->id, taskId(2));

    const std::vector<std::pair<int, int>> table{
        {Qt::Key_Right, 5}, {Qt::Key_N, 5},   {Qt::Key_Left, 5}, {Qt::Key_P, 5}, {Qt::Key_Space, 8},
        {Qt::Key_F, 8},     {Qt::Key_Tab, 6}, {Qt::Key_M, 6},    {Qt::Key_S, 6}, {Qt::Key_D, 2},
    };
    // The payload index each key's first op has: Select 5, SetFocus 8, SetMode 6, SetDone 2.
    for (const auto& [k, index] : table) {
        key(k);
        ops = nextOps();
        ASSERT_FALSE(ops.empty()) << k;
        EXPECT_EQ(static_cast<int>(ops[0].payload.index()), index) << k;
    }
    // Keys outside the table send nothing.
    key(Qt::Key_Z, QStringLiteral("z"));
    key(Qt::Key_Return, {}, Qt::ControlModifier);
    EXPECT_TRUE(next(500).empty());
}

TEST_F(DisplayWindowTest, ANoticeOnTheBoardReachesTheFrameAndTheKeyDismissesIt) {
    next();  // hello
    // Urgent, so that it shows at any hour; held, so that it waits for the key however slowly
    // the machine runs; green, a colour nothing else on the panel has.
    Notice notice;
    notice.name = "build-7";
    notice.text = "Build failed";
    notice.priority = NoticePriority::Urgent;
    notice.hold = true;
    notice.color = "#00FF00";
    notice.source = "cli";
    notice.postedAt = Date::now();
    notice.shownAt = notice.postedAt;
    const auto sendBoard = [&](Board board) {
        ASSERT_TRUE(host->link->send(WireMessage{WireMessage::BoardUpdate{std::move(board)}},
                                     QList<Peer>{peer}));
    };
    // At night the frame is dimmed: green alone, however bright.
    const auto noticeOnFrame = [&] {
        const auto frame = testing::readFrame(framePath());
        return frame && std::any_of(frame->dots.begin(), frame->dots.end(),
                                    [](RGB8 d) { return d.r == 0 && d.b == 0 && d.g > 0; });
    };
    sendBoard(Board::fromRecords({notice}, {}));
    ASSERT_TRUE(waitUntil(noticeOnFrame)) << "the notice never reached --frame-out";
    key(Qt::Key_Return);
    const std::vector<WireMessage> sent = next();
    ASSERT_EQ(sent.size(), 1u);
    const auto* dismiss = sent[0].as<WireMessage::Dismiss>();
    ASSERT_TRUE(dismiss);
    EXPECT_EQ(dismiss->name, "build-7");
    // The companion takes it off the board: the panel shows the task again, and the key
    // completes the task.
    sendBoard(Board{});
    ASSERT_TRUE(waitUntil([&] { return !noticeOnFrame(); }));
    key(Qt::Key_Return);
    const std::vector<TaskOp> ops = nextOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_TRUE(ops[0].as<TaskOp::SetDone>());
}

TEST_F(DisplayWindowTest, ATypedQuestionIsSentAsAVoiceRequestAndItsReplyShown) {
    next();
    key(Qt::Key_A, QStringLiteral("a"));
    EXPECT_TRUE(controller->isAsking());
    EXPECT_EQ(controller->model().input().request->kind, compositor::RequestView::Kind::Listening);
    // While typing, the table's keys are letters.
    for (const QChar c : QStringLiteral("add tea?x"))
        key(Qt::Key_unknown, QString(c));
    key(Qt::Key_Backspace);
    EXPECT_EQ(controller->question(), QStringLiteral("add tea?"));
    // A letter beyond the first plane (two UTF-16 units) is typed and erased whole.
    key(Qt::Key_unknown, QStringLiteral(" \U0001F375"));
    EXPECT_EQ(controller->question(), QStringLiteral("add tea? \U0001F375"));
    key(Qt::Key_Backspace);
    key(Qt::Key_Backspace);
    EXPECT_EQ(controller->question(), QStringLiteral("add tea?"));
    QTest::qWait(300);
    shot(QStringLiteral("window-asking"));
    EXPECT_TRUE(next(300).empty());
    key(Qt::Key_Return);
    const auto sent = next();
    ASSERT_EQ(sent.size(), 1u);
    const auto* voice = sent[0].as<WireMessage::Voice>();
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->transcript, "add tea?");
    EXPECT_FALSE(controller->isAsking());
    EXPECT_EQ(controller->model().input().request->kind, compositor::RequestView::Kind::Thinking);

    host->link->send(
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::reply("ADDED TEA")}});
    ASSERT_TRUE(waitUntil([&] {
        const auto& r = controller->model().input().request;
        return r && r->kind == compositor::RequestView::Kind::Reply && r->text == "ADDED TEA";
    }));

    // Escape drops a question being typed; nothing is sent.
    key(Qt::Key_Slash, QStringLiteral("/"));
    key(Qt::Key_unknown, QStringLiteral("x"));
    key(Qt::Key_Escape);
    EXPECT_FALSE(controller->isAsking());
    EXPECT_TRUE(next(300).empty());
}

TEST_F(DisplayWindowTest, TapsHoldsAndTheWheelFollowTheTable) {
    next();
    const QPoint right(750, 160), middle(400, 160), left(50, 160);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, right);
    auto ops = nextOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].as<TaskOp::Select>()->id, taskId(2));

    QTest::mousePress(window.get(), Qt::LeftButton, {}, middle);
    QTest::qWait(kHoldMilliseconds + 100);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, middle);
    ops = nextOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_TRUE(ops[0].as<TaskOp::SetDone>());

    QTest::mousePress(window.get(), Qt::LeftButton, {}, left);
    QTest::qWait(kHoldMilliseconds + 100);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, left);
    ops = nextOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_TRUE(ops[0].as<TaskOp::SetFocus>());

    QWheelEvent wheel(QPointF(400, 160), window->mapToGlobal(QPointF(400, 160)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window.get(), &wheel);
    ops = nextOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_TRUE(ops[0].as<TaskOp::Select>());

    // A double tap is full screen, not two taps.
    QTest::mouseDClick(window.get(), Qt::LeftButton, {}, middle);
    EXPECT_TRUE(waitUntil([&] { return window->isFullScreen(); }));
    EXPECT_TRUE(next(800).empty());
}

TEST_F(DisplayWindowTest, HelpShowsTheTableAndAnyKeyHidesItWithoutActing) {
    next();
    key(Qt::Key_Question, QStringLiteral("?"), Qt::ShiftModifier);
    EXPECT_TRUE(window->isHelpShown());
    shot(QStringLiteral("window-help"));
    key(Qt::Key_Return);
    EXPECT_FALSE(window->isHelpShown());
    EXPECT_TRUE(next(300).empty());
}

// Every dot centre shows the frame's colour (or the dim unlit grey); between dots it is black.
// At several sizes, where all dots are drawn afresh, and after the frame changes, where only the
// dots that changed are drawn again.
TEST_F(DisplayWindowTest, TheFrameIsDrawnAsRoundDotsCentredAt40To16) {
    const auto expectDots = [&](const QString& label) {
        const QSize size = window->size();
        const QRectF panel = window->panelRect();
        EXPECT_NEAR(panel.width() / panel.height(), 40.0 / 16.0, 0.01);
        EXPECT_NEAR(panel.center().x(), size.width() / 2.0, 1.0);
        EXPECT_NEAR(panel.center().y(), size.height() / 2.0, 1.0);
        const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (qEnvironmentVariableIsSet("VELMORA_SHOTS"))
            shot.save(qEnvironmentVariable("VELMORA_SHOTS") +
                      QStringLiteral("/window-%1.png").arg(label));
        const qreal cell = panel.width() / 40 * shot.devicePixelRatio();
        const QPointF origin = panel.topLeft() * shot.devicePixelRatio();
        int lit = 0;
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 40; ++c) {
                const RGB8 want = controller->frame().at(c, r);
                const QColor centre = shot.pixelColor(int(origin.x() + (c + 0.5) * cell),
                                                      int(origin.y() + (r + 0.5) * cell));
                // Unlit dots are dim grey, and no lit dot is darker than that.
                lit += want != RGB8{};
                EXPECT_EQ(centre, QColor(std::max<int>(want.r, 28), std::max<int>(want.g, 28),
                                         std::max<int>(want.b, 28)))
                    << label.toStdString() << " " << c << "," << r;
                const QColor corner =
                    shot.pixelColor(int(origin.x() + c * cell), int(origin.y() + r * cell));
                EXPECT_EQ(corner, QColor(Qt::black)) << label.toStdString() << " " << c << "," << r;
            }
        }
        EXPECT_GT(lit, 0) << label.toStdString();
    };
    for (const QSize size : {QSize(1000, 1000), QSize(333, 97), QSize(1200, 480)}) {
        window->resize(size);
        QTest::qWait(50);
        expectDots(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
    }

    // Another task becomes current: its title replaces the first one's, past the slide.
    const compositor::Frame before = controller->frame();
    state = DeckState(2, state.tasks(), taskId(2), kStamp, DeckMode::Tasks, kStamp);
    host->link->send(WireMessage{WireMessage::Snapshot{state}}, QList<Peer>{peer});
    ASSERT_TRUE(waitUntil([&] { return controller->frame() != before; }));
    QTest::qWait(600);
    expectDots(QStringLiteral("changed"));
}

}  // namespace
}  // namespace velmora::display

#include "display_window_test.moc"
