// End to end on 127.0.0.1: the real companion (velmora --headless) and the real display, both
// as the person would run them. The frame is read through --frame-out and compared with what the
// compositor draws for what the companion holds; keys and typed questions go through the window
// in this process, on the same link, against the same companion.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QTest>
#include <algorithm>

#include "app/testing/app_testing.h"
#include "display/display_controller.h"
#include "display/dot_window.h"
#include "display/testing/read_frame.h"
#include "kit/link/tls_identity.h"
#include "kit/link/verification_code.h"
#include "kit/model/json_support.h"
#include "kit/model/uuid.h"

namespace velmora::display {
namespace {

using apptest::Child;
using json::Json;

class DisplayAppTest : public apptest::CompanionFixture {
  protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        framePath = dir.filePath(QStringLiteral("frame.png"));
        configDir = dir.filePath(QStringLiteral("config/velmora-display"));
    }

    std::unique_ptr<Child> startDisplay() {
        return std::make_unique<Child>(
            QStringLiteral(VELMORA_DISPLAY_BINARY),
            QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(peerPort),
                        QStringLiteral("--name"), QStringLiteral("Desk Display"),
                        QStringLiteral("--frame-out"), framePath, QStringLiteral("--24h"),
                        QStringLiteral("--no-night-dim")},
            env);
    }

    QString displayId() const { return testing::waitForDeviceId(configDir); }

    std::optional<compositor::Frame> frameOut() const { return testing::readFrame(framePath); }

    // What the display should draw now for the companion's saved state.
    compositor::Frame expectedFrame(compositor::LinkView::Phase phase) const {
        compositor::DisplayInput input = displayInput(phase);
        input.state = savedState();
        return compositor::compose(input, Date::now());
    }
    // What the display knows of itself (it runs with --24h and --no-night-dim), in `phase`.
    static compositor::DisplayInput displayInput(compositor::LinkView::Phase phase) {
        compositor::DisplayInput input;
        input.link.phase = phase;
        input.use24Hour = true;
        input.dimAtNight = false;
        input.utcOffsetSeconds =
            static_cast<std::int32_t>(QDateTime::currentDateTime().offsetFromUtc());
        return input;
    }

    bool frameBecomes(const std::function<bool(const compositor::Frame&)>& match,
                      int timeoutMs = 30000) const {
        return QTest::qWaitFor(
            [&] {
                const auto f = frameOut();
                return f && match(*f);
            },
            timeoutMs);
    }

    Json tool(const char* name, Json arguments) {
        auto answer =
            apptest::postMcp(mcpPort, {{"jsonrpc", "2.0"},
                                       {"id", ++calls},
                                       {"method", "tools/call"},
                                       {"params", {{"name", name}, {"arguments", arguments}}}});
        EXPECT_TRUE(answer) << name;
        return answer ? (*answer)["result"] : Json();
    }
    std::string toolText(const char* name, Json arguments) {
        const Json result = tool(name, std::move(arguments));
        return result.is_object() ? result["content"][0]["text"].get<std::string>() : "";
    }

    void initializeEndpoint() {
        ASSERT_TRUE(apptest::postMcp(
            mcpPort, {{"jsonrpc", "2.0"},
                      {"id", 0},
                      {"method", "initialize"},
                      {"params",
                       {{"protocolVersion", "2025-06-18"},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "display-test"}, {"version", "1"}}}}}}));
    }

    // Whether `f` is the waiting frame with `code` for the companion of this test. The top line
    // names the companion and scrolls by the display's own clock, so the rows of the code are
    // compared, and the top line must show something.
    bool showsCode(const compositor::Frame& f, const std::string& code) const {
        compositor::DisplayInput asking = displayInput(compositor::LinkView::Phase::Waiting);
        asking.link.verificationCode = code;
        asking.link.codeHost = QStringLiteral("127.0.0.1:%1").arg(peerPort).toStdString();
        const compositor::Frame expected = compositor::compose(asking, Date::now());
        bool topLit = false;
        for (int row = 0; row < compositor::kRows; ++row) {
            for (int column = 0; column < compositor::kColumns; ++column) {
                if (row < 7)
                    topLit |= f.at(column, row) != RGB8{};
                else if (f.at(column, row) != expected.at(column, row))
                    return false;
            }
        }
        return topLit;
    }

    QString framePath;
    QString configDir;
    int calls = 0;
};

// The companion says why it declines: a display waiting shows its request's code; once the
// person denies it on the computer, it shows REFUSED, although it was never let in before.
TEST_F(DisplayAppTest, ADeniedDisplaySaysRefused) {
    auto companion = startCompanion();
    auto display = startDisplay();
    const QString id = displayId();
    ASSERT_FALSE(id.isEmpty());
    const std::string code = requestCode(id);
    ASSERT_EQ(code.size(), 9u);
    ASSERT_TRUE(frameBecomes([&](const compositor::Frame& f) { return showsCode(f, code); }));

    const auto [status, said] = command({QStringLiteral("deny"), id});
    ASSERT_EQ(status, 0) << said;
    const compositor::Frame refused =
        compositor::compose(displayInput(compositor::LinkView::Phase::Refused), Date::now());
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return f == refused; }));
    EXPECT_FALSE(QFile::exists(configDir + QStringLiteral("/admitted")));
}

// No mDNS daemon to be reached (the system bus leads nowhere): the display without --host says
// NO DISCOVERY, the companion's status says why displays cannot find it and what to do, and the
// display still finds the companion on this computer, at 127.0.0.1 on VELMORA_PEER_PORT.
TEST_F(DisplayAppTest, WithoutDiscoveryBothSaySoAndTheDisplayFindsTheCompanionHere) {
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")));
    auto display = std::make_unique<Child>(
        QStringLiteral(VELMORA_DISPLAY_BINARY),
        QStringList{QStringLiteral("--name"), QStringLiteral("Desk Display"),
                    QStringLiteral("--frame-out"), framePath, QStringLiteral("--24h"),
                    QStringLiteral("--no-night-dim")},
        env);
    // The headline page does not depend on the reason or the moment within it.
    compositor::DisplayInput searching = displayInput(compositor::LinkView::Phase::Searching);
    searching.link.discoveryProblem = "-";
    searching.link.discoveryProblemSince = Date::now();
    const compositor::Frame headline = compositor::compose(searching, Date::now());
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return f == headline; }));

    // A companion that advertises, started after the display.
    auto companion = std::make_unique<Child>(QStringLiteral(VELMORA_BINARY),
                                             QStringList{QStringLiteral("--headless")}, env);
    std::string status;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            status = command({QStringLiteral("status")}).second;
            return status.find("Discovery: Displays on the network cannot find this computer: ") !=
                   std::string::npos;
        },
        30000))
        << status;
    EXPECT_NE(status.find("sudo systemctl start avahi-daemon"), std::string::npos) << status;
    EXPECT_NE(status.find("velmora-display --host 127.0.0.1:" + std::to_string(peerPort)),
              std::string::npos)
        << status;

    const QString id = displayId();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(requestCode(id).size(), 9u);
    admit(id, QStringLiteral("Desk Display"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            status = command({QStringLiteral("status")}).second;
            return status.find("Connected devices: Desk Display") != std::string::npos;
        },
        30000))
        << status;
}

// An older version's folder ("Velmora Display") gets the new name before the display reads it:
// the companion meets the display under the identifier it had, and the move is said once.
TEST_F(DisplayAppTest, AnOlderVersionsFolderIsMovedOnFirstStart) {
    const QString oldDir = dir.filePath(QStringLiteral("config/Velmora Display"));
    const QString id = QString::fromStdString(Uuid::random().string());
    ASSERT_TRUE(QDir().mkpath(oldDir));
    {
        QFile file(oldDir + QStringLiteral("/device-id"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(id.toUtf8() + "\n");
    }
    auto companion = startCompanion();
    for (const bool first : {true, false}) {
        auto display = startDisplay();
        EXPECT_EQ(requestCode(id).size(), 9u);
        EXPECT_EQ(displayId(), id);
        EXPECT_FALSE(QFileInfo::exists(oldDir));
        display->process().terminate();
        ASSERT_TRUE(display->process().waitForFinished(10000));
        const QString said = QString::fromUtf8(display->process().readAllStandardError());
        EXPECT_EQ(said.contains(QStringLiteral("moved ") + oldDir), first) << said.toStdString();
    }
}

TEST_F(DisplayAppTest, AllowedDisplayShowsTasksAndMessagesAndSurvivesARestart) {
    auto companion = startCompanion();
    initializeEndpoint();
    auto display = startDisplay();
    const QString id = displayId();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(Uuid::parse(id.toStdString()));
    // Its identity is the person's alone.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QFile::exists(configDir + QStringLiteral("/peer-identity.pem")); }, 10000));
    // Owner read and write; nothing for the group or others.
    for (const char* file : {"/peer-identity.pem", "/device-id"}) {
        const auto p = QFile::permissions(configDir + QLatin1String(file));
        EXPECT_EQ(p & 0x7000, 0x6000) << file;
        EXPECT_EQ(p & 0x0077, 0) << file;
    }
    EXPECT_EQ(QFile::permissions(configDir) & 0x0077, 0) << "the folder";
    // Before it is allowed the panel asks for it, with the code of its request: the one the
    // companion lists for it.
    const std::string code = requestCode(id);
    ASSERT_EQ(code.size(), 9u) << code;
    ASSERT_TRUE(frameBecomes([&](const compositor::Frame& f) { return showsCode(f, code); }));
    const auto waiting = frameOut();

    admit(id, QStringLiteral("Desk Display"));
    // It invites again by itself and gets in.
    std::string listed;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            listed = command({QStringLiteral("devices")}).second;
            return listed.find(id.toStdString() + "\tDesk Display\tallowed\tconnected") !=
                   std::string::npos;
        },
        30000))
        << listed;
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return f != *waiting; }));

    const std::string added = toolText("add_task", {{"title", "Tea"}, {"make_current", true}});
    ASSERT_NE(added.find("Added"), std::string::npos) << added;
    ASSERT_EQ(toolText("set_mode", {{"mode", "tasks"}}), "Display mode: tasks.");
    ASSERT_TRUE(frameBecomes([&](const compositor::Frame& f) {
        return f == expectedFrame(compositor::LinkView::Phase::Connected);
    })) << "the task on the panel";
    const compositor::Frame taskFrame = *frameOut();

    // A message covers the task while it lasts, then the task comes back.
    ASSERT_NE(toolText("show_message", {{"text", "HELLO"}, {"seconds", 2}}).find("sent"),
              std::string::npos);
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return f != taskFrame; }, 10000));
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return f == taskFrame; }, 60000));

    // The companion stops: the last state stays with an offline mark; it comes back by itself.
    companion->process().terminate();
    ASSERT_TRUE(companion->process().waitForFinished(20000));
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return f != taskFrame; }));
    companion = startCompanion();
    EXPECT_TRUE(frameBecomes(
        [&](const compositor::Frame& f) {
            return f == expectedFrame(compositor::LinkView::Phase::Connected);
        },
        60000))
        << "back after the restart";
    EXPECT_EQ(display->process().state(), QProcess::Running);
    // It kept its identity: still the one device, allowed.
    listed = command({QStringLiteral("devices")}).second;
    EXPECT_NE(listed.find(id.toStdString() + "\tDesk Display\tallowed\tconnected"),
              std::string::npos)
        << listed;
}

// The window in this process, on the real link to the real companion: a key completes the
// current task, and a typed question runs the custom agent whose reply scrolls.
TEST_F(DisplayAppTest, AKeyCompletesTheTaskAndATypedQuestionGetsTheAgentsReply) {
    // The person's own agent: notes the question and answers.
    QFile agent(dir.filePath(QStringLiteral("agent.sh")));
    ASSERT_TRUE(agent.open(QIODevice::WriteOnly));
    agent.write(
        "#!/bin/sh\nprintf '%s' \"$VELMORA_PROMPT\" > \"$HOME/asked\"\n"
        "echo 'Tea is on the list'\n");
    agent.close();
    agent.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(dir.filePath(QStringLiteral("config/velmora")));
    QFile conf(dir.filePath(QStringLiteral("config/velmora/velmora.conf")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("[General]\nvoiceAgent=custom\ncustomVoiceCommand=" +
               QFile::encodeName(agent.fileName()) + "\n");
    conf.close();
    auto companion = startCompanion();
    initializeEndpoint();
    ASSERT_NE(toolText("add_task", {{"title", "Tea"}, {"make_current", true}}).find("Added"),
              std::string::npos);

    DisplayOptions options;
    options.hostAddress = QStringLiteral("127.0.0.1");
    options.hostPort = peerPort;
    options.name = QStringLiteral("Window Display");
    options.configDirectory = dir.filePath(QStringLiteral("window-display"));
    DisplayController controller(options);
    DotWindow window(controller);
    window.resize(800, 320);
    window.show();
    controller.start();
    admit(controller.deviceId(), options.name);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& s = controller.model().input().state;
            return s && s->current() && s->current()->title == "Tea";
        },
        30000));

    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return toolText("list_tasks", Json::object()).find("[x] Tea") != std::string::npos; },
        15000))
        << toolText("list_tasks", Json::object());

    const compositor::Frame before = controller.frame();
    QTest::keyClick(&window, Qt::Key_A);
    QTest::keyClicks(&window, QStringLiteral("what is on my list"));
    QTest::keyClick(&window, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& r = controller.model().input().request;
            return r && r->kind == compositor::RequestView::Kind::Reply;
        },
        60000));
    EXPECT_EQ(controller.model().input().request->text, "Tea is on the list");
    QFile asked(dir.filePath(QStringLiteral("asked")));
    ASSERT_TRUE(asked.open(QIODevice::ReadOnly));
    EXPECT_TRUE(asked.readAll().endsWith("what is on my list"));
    // The reply is on the panel: the frame is the compositor's for what the display knows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.frame() != before; }, 5000));
}

// A notice posted with `velmora notify` reaches the panel the window draws (and --frame-out);
// Return dismisses it on the companion rather than completing the task, and the companion's
// board takes it off the panel. With no notice showing, Return completes the task again.
TEST_F(DisplayAppTest, ANoticeFromTheCommandLineShowsAndTheKeyDismissesIt) {
    auto companion = startCompanion();
    initializeEndpoint();
    ASSERT_NE(toolText("add_task", {{"title", "Tea"}, {"make_current", true}}).find("Added"),
              std::string::npos);

    DisplayOptions options;
    options.hostAddress = QStringLiteral("127.0.0.1");
    options.hostPort = peerPort;
    options.name = QStringLiteral("Notice Display");
    options.configDirectory = dir.filePath(QStringLiteral("notice-display"));
    options.frameOut = framePath;
    DisplayController controller(options);
    DotWindow window(controller);
    window.resize(800, 320);
    window.show();
    controller.start();
    admit(controller.deviceId(), options.name);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& s = controller.model().input().state;
            return s && s->current() && s->current()->title == "Tea";
        },
        30000));

    // Urgent, so that it shows at any hour; held, so that it waits for the key; green, which
    // nothing else on the panel is (at night dimmed, still green alone).
    const auto [status, said] =
        command({QStringLiteral("notify"), QStringLiteral("Build failed"), QStringLiteral("--name"),
                 QStringLiteral("ci"), QStringLiteral("--priority"), QStringLiteral("urgent"),
                 QStringLiteral("--hold"), QStringLiteral("--color"), QStringLiteral("#00FF00")});
    ASSERT_EQ(status, 0) << said;
    const auto green = [](const compositor::Frame& f) {
        return std::any_of(f.dots.begin(), f.dots.end(),
                           [](RGB8 d) { return d.r == 0 && d.b == 0 && d.g > 0; });
    };
    ASSERT_TRUE(frameBecomes(green)) << "the notice never reached the panel";
    ASSERT_NE(compositor::shownNotice(controller.model().input(), Date::now()), nullptr);

    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return command({QStringLiteral("board"), QStringLiteral("--json")})
                       .second.find("\"ci\"") == std::string::npos;
        },
        15000))
        << command({QStringLiteral("board"), QStringLiteral("--json")}).second;
    EXPECT_TRUE(frameBecomes([&](const compositor::Frame& f) { return !green(f); }));
    EXPECT_NE(toolText("list_tasks", Json::object()).find("[ ] Tea"), std::string::npos)
        << "the key dismissed the notice and left the task";

    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return toolText("list_tasks", Json::object()).find("[x] Tea") != std::string::npos; },
        15000))
        << toolText("list_tasks", Json::object());
}

}  // namespace
}  // namespace velmora::display
