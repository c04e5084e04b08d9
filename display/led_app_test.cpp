// velmora-display without a window, and on the platforms people run, end to end on 127.0.0.1:
// the real companion (velmora --headless) and the real velmora-display. Its command line works
// with no display server at all; a headless display shows what the companion holds on a DDP
// receiver that decodes the packets by the protocol's rules; and under a real X server or
// Wayland compositor the name it was given is the name the companion lists. SIGTERM ends every
// LED output cleanly.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTest>
#include <QUdpSocket>
#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "app/testing/app_testing.h"
#include "display/testing/led_receiver.h"
#include "display/testing/read_frame.h"
#include "kit/compositor/compositor.h"
#include "kit/model/json_support.h"

namespace velmora::display {
namespace {

using apptest::Child;
using testing::LedReceiver;

class HeadlessDisplayTest : public apptest::CompanionFixture {
  protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        // No display server (the fixture removed DISPLAY and WAYLAND_DISPLAY), and a platform
        // that needs one: anything that made a GUI application would abort.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        configDir = dir.filePath(QStringLiteral("config/velmora-display"));
    }

    // Runs velmora-display to its end: exit code, standard output and standard error.
    std::tuple<int, std::string, std::string> run(const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELMORA_DISPLAY_BINARY), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
    }

    QString displayId() const { return testing::waitForDeviceId(configDir); }

    std::string toolText(const std::string& name, const json::Json& arguments) {
        const auto answer = apptest::callTool(mcpPort, name, arguments);
        EXPECT_TRUE(answer && !answer->isError) << name;
        return answer ? answer->text : std::string();
    }

    QString configDir;
};

TEST_F(HeadlessDisplayTest, HelpVersionAndRefusalsNeedNoDisplayServer) {
    const auto [helpCode, help, helpErr] = run({QStringLiteral("--help")});
    EXPECT_EQ(helpCode, 0) << helpErr;
    EXPECT_EQ(help.rfind("Usage: velmora-display [OPTION]...", 0), 0u) << help;
    for (const char* part : {"--output URL", "ddp://HOST[:PORT]", "--headless", "--name"})
        EXPECT_NE(help.find(part), std::string::npos) << part;

    const auto [versionCode, version, versionErr] = run({QStringLiteral("--version")});
    EXPECT_EQ(versionCode, 0) << versionErr;
    EXPECT_EQ(version.rfind("velmora-display ", 0), 0u) << version;

    struct Case {
        QStringList args;
        const char* says;
    };
    for (const Case& c : {
             Case{{QStringLiteral("--output"), QStringLiteral("ftp://192.0.2.1")},
                  "velmora-display: --output \"ftp://192.0.2.1\": unknown protocol \"ftp\""},
             Case{{QStringLiteral("--output"), QStringLiteral("sacn://h?universe=70000")},
                  "universe \"70000\" is out of range (1-63999)"},
             Case{{QStringLiteral("-display"), QStringLiteral(":0")},
                  "velmora-display: unknown option -display (see velmora-display --help)"},
         }) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const auto [code, out, err] = run(c.args);
        EXPECT_EQ(code, 2);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("could not connect to display"), std::string::npos) << err;
    }
}

TEST_F(HeadlessDisplayTest, AHeadlessDisplayShowsTheCompanionsTaskOnItsDdpOutput) {
    auto companion = startCompanion();
    LedReceiver receiver(LedReceiver::Kind::Ddp, compositor::kDots);
    Child display(
        QStringLiteral(VELMORA_DISPLAY_BINARY),
        {QStringLiteral("--headless"), QStringLiteral("--host"),
         QStringLiteral("127.0.0.1:%1").arg(peerPort), QStringLiteral("--name"),
         QStringLiteral("LED Display"), QStringLiteral("--24h"), QStringLiteral("--no-night-dim"),
         QStringLiteral("--output"), QStringLiteral("ddp://127.0.0.1:%1").arg(receiver.port())},
        env);
    const QString id = displayId();
    ASSERT_FALSE(id.isEmpty());
    // Before it is let in, the receiver already shows the display's own frames.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.shown().empty(); }, 30000));
    admit(id, QStringLiteral("LED Display"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return command({QStringLiteral("devices")})
                       .second.find(id.toStdString() + "\tLED Display\tallowed\tconnected") !=
                   std::string::npos;
        },
        30000));

    ASSERT_NE(toolText("add_task", {{"title", "Tea"}, {"make_current", true}}).find("Added"),
              std::string::npos);
    ASSERT_EQ(toolText("set_mode", {{"mode", "tasks"}}), "Display mode: tasks.");
    // The frame the compositor draws for what the companion holds, as the display knows it.
    auto expected = [&] {
        compositor::DisplayInput input;
        input.link.phase = compositor::LinkView::Phase::Connected;
        input.use24Hour = true;
        input.dimAtNight = false;
        input.utcOffsetSeconds =
            static_cast<std::int32_t>(QDateTime::currentDateTime().offsetFromUtc());
        input.state = savedState();
        return compositor::compose(input, Date::now());
    };
    auto showsTask = [&] {
        if (receiver.shown().empty())
            return false;
        const compositor::Frame want = expected();
        const auto bytes = want.bytes();
        return receiver.shown().back().pixels ==
               std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    ASSERT_TRUE(QTest::qWaitFor(showsTask, 30000)) << "the task on the LEDs";
    ASSERT_TRUE(savedState() && savedState()->current() && savedState()->current()->title == "Tea");

    // A still frame keeps coming, so the receiver never falls back to its own effects.
    const std::size_t before = receiver.shown().size();
    QTest::qWait(2500);
    EXPECT_GE(receiver.shown().size(), before + 2);
    EXPECT_TRUE(showsTask());
    EXPECT_TRUE(receiver.faults().empty()) << receiver.faults().front();
    EXPECT_EQ(display.process().state(), QProcess::Running);
}

// Once read, so is everything sent to the receiver before it.
void markAndWait(const LedReceiver& receiver) {
    QUdpSocket sender;
    const int before = receiver.marks();
    sender.writeDatagram(testing::kMark, QHostAddress::LocalHost, receiver.port());
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.marks() > before; }, 10000));
}

// SIGTERM quits as Ctrl+Q does, through the event loop, and every receiver hears of it before the
// process is gone: the E1.31 stream ends in each of its universes, the DDP, Art-Net, WLED and
// FlaschenTaschen matrices go black, and the output with keep-last=true keeps its picture. Started
// again at once (the same identifier, so the same E1.31 CID), its new stream is taken from its
// first packet. No companion is needed: before it is let in, the display shows its own frames.
TEST_F(HeadlessDisplayTest, SigtermEndsEveryOutputAndARestartIsTakenAtOnce) {
    using Kind = LedReceiver::Kind;
    struct Output {
        Kind kind;
        const char* scheme;
        const char* options;
        std::unique_ptr<LedReceiver> receiver;
    };
    std::vector<Output> outputs;
    for (auto [kind, scheme, options] : {
             std::tuple{Kind::Sacn, "sacn", ""},
             std::tuple{Kind::Ddp, "ddp", ""},
             std::tuple{Kind::ArtNet, "artnet", ""},
             std::tuple{Kind::Wled, "wled", ""},
             std::tuple{Kind::FlaschenTaschen, "ft", ""},
             std::tuple{Kind::Ddp, "ddp", "?keep-last=true"},
         })
        outputs.push_back(
            {kind, scheme, options,
             std::make_unique<LedReceiver>(kind, compositor::kDots, kind == Kind::Sacn ? 1 : 0)});
    auto arguments = [&](std::size_t count) {
        QStringList args{QStringLiteral("--headless"), QStringLiteral("--host"),
                         QStringLiteral("127.0.0.1:%1").arg(peerPort)};
        for (std::size_t i = 0; i < count; ++i)
            args << QStringLiteral("--output")
                 << QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(QLatin1String(outputs[i].scheme))
                        .arg(outputs[i].receiver->port())
                        .arg(QLatin1String(outputs[i].options));
        return args;
    };
    auto lit = [](const std::vector<std::uint8_t>& pixels) {
        return std::count_if(pixels.begin(), pixels.end(), [](std::uint8_t c) { return c != 0; });
    };

    {
        Child display(QStringLiteral(VELMORA_DISPLAY_BINARY), arguments(outputs.size()), env);
        for (const Output& o : outputs)
            ASSERT_TRUE(QTest::qWaitFor([&] { return !o.receiver->shown().empty(); }, 30000))
                << o.scheme << o.options;
        display.process().terminate();
        ASSERT_TRUE(display.process().waitForFinished(30000));
        EXPECT_EQ(display.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(display.process().exitCode(), 0);
        const std::string err = display.process().readAllStandardError().toStdString();
        EXPECT_EQ(err.find("was not told"), std::string::npos) << err;
    }
    for (const Output& o : outputs) {
        SCOPED_TRACE(std::string(o.scheme) + o.options);
        markAndWait(*o.receiver);
        EXPECT_TRUE(o.receiver->faults().empty()) << o.receiver->faults().front();
        const auto& shown = o.receiver->shown();
        ASSERT_FALSE(shown.empty());
        if (o.kind == Kind::Sacn) {
            EXPECT_EQ(o.receiver->terminated, (std::map<int, int>{{1, 3}, {2, 3}, {3, 3}, {4, 3}}));
            EXPECT_GT(lit(shown.back().pixels), 0) << "its levels are not shown";
        } else if (std::string(o.options).empty()) {
            EXPECT_EQ(lit(shown.back().pixels), 0) << "black";
        } else {
            EXPECT_GT(lit(shown.back().pixels), 0) << "keep-last=true keeps the picture";
        }
    }

    // Straight back, E1.31 alone: a new stream that the receiver takes from its first packet.
    LedReceiver& sacn = *outputs[0].receiver;
    const std::size_t before = sacn.shown().size();
    Child display(QStringLiteral(VELMORA_DISPLAY_BINARY), arguments(1), env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sacn.shown().size() > before; }, 30000));
    EXPECT_GT(lit(sacn.shown().back().pixels), 0);
    EXPECT_TRUE(sacn.faults().empty()) << sacn.faults().front();
    EXPECT_EQ(display.process().state(), QProcess::Running);
}

// Run by scripts/display-platform-test.sh under Xvfb (xcb) and in a headless Wayland compositor:
// skipped unless VELMORA_TEST_DISPLAY_PLATFORM names the platform. Qt's X11 platform takes
// -name and --name for itself when it gets the command line; the display's name must still be
// the one the companion lists.
TEST_F(HeadlessDisplayTest, ItsNameReachesTheCompanionOnARealPlatform) {
    const QString platform = qEnvironmentVariable("VELMORA_TEST_DISPLAY_PLATFORM");
    if (platform.isEmpty())
        GTEST_SKIP() << "run by scripts/display-platform-test.sh";
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (qEnvironmentVariableIsSet(variable))
            env.insert(QString::fromLatin1(variable), qEnvironmentVariable(variable));
    auto companion = startCompanion();
    for (const QString& spelling : {QStringLiteral("--name"), QStringLiteral("-name")}) {
        SCOPED_TRACE(spelling.toStdString());
        const QString name = QStringLiteral("Desk Linux ") + spelling;
        const QString config = dir.filePath(QStringLiteral("display") + spelling);
        Child display(QStringLiteral(VELMORA_DISPLAY_BINARY),
                      {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(peerPort),
                       spelling, name, QStringLiteral("--config"), config},
                      env);
        QString id;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QFile f(config + QStringLiteral("/device-id"));
                if (f.open(QIODevice::ReadOnly))
                    id = QString::fromUtf8(f.readAll()).trimmed();
                return !id.isEmpty();
            },
            30000));
        admit(id, name);
        std::string listed;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                listed = command({QStringLiteral("devices")}).second;
                return listed.find(id.toStdString() + "\t" + name.toStdString() +
                                   "\tallowed\tconnected") != std::string::npos;
            },
            30000))
            << listed;
        EXPECT_EQ(display.process().state(), QProcess::Running)
            << display.process().readAllStandardError().toStdString();
    }
}

}  // namespace
}  // namespace velmora::display
