// velmora-device as a child process against a host link in the test: every wire message kind
// crosses the real transport, and bad arguments are refused.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "kit/link/testing/link_testing.h"
#include "kit/link/verification_code.h"
#include "kit/wire/wire_coding.h"
#include "tools/velmora_device/device_console.h"

namespace velmora {
namespace {

using testing::TestHost;
using testing::waitUntil;

// A running velmora-device whose output lines are collected as they come.
class DeviceProcess {
  public:
    explicit DeviceProcess(const QStringList& arguments) {
        m_process.setProgram(QStringLiteral(VELMORA_DEVICE_BINARY));
        m_process.setArguments(arguments);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("HOME"), m_home.path());
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                lines.push_back(m_process.readLine().trimmed().toStdString());
        });
        m_process.start();
    }
    ~DeviceProcess() {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
    void command(const std::string& line) {
        m_process.write(QByteArray::fromStdString(line + '\n'));
    }
    bool hasEvent(const std::string& event) const {
        for (const auto& l : lines) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.value("event", "") == event)
                return true;
        }
        return false;
    }
    std::vector<WireMessage> messages() const {
        std::vector<WireMessage> out;
        for (const auto& l : lines)
            if (auto m = WireCoding::decode(l))
                out.push_back(*m);
        return out;
    }
    std::vector<std::string> lines;

  private:
    QTemporaryDir m_home;
    QProcess m_process;
};

WireMessage snapshotOfTwoTasks() {
    DeckState state;
    state.revision = 4;
    state.setTasks({DeckTask(Uuid::random(), "Write the report", false, Date{1700000000.25}),
                    DeckTask(Uuid::random(), "Water the plants", true, Date{1700000100.5})});
    state.mode = DeckMode::Tasks;
    return WireMessage{WireMessage::Snapshot{state}};
}

TEST(VelmoraDevice, ExchangesEveryMessageKindWithAHostOverTheRealTransport) {
    TestHost host;
    std::optional<DeviceIntro> intro;
    host.link->shouldAccept = [&](const Peer&, const std::optional<std::string>& c,
                                  const QByteArray&) {
        intro = DeviceIntro::decode(c);
        return true;
    };
    QTemporaryDir identity;
    DeviceProcess device(
        {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(host.link->port()),
         QStringLiteral("--id"), QStringLiteral("desk-7"), QStringLiteral("--name"),
         QStringLiteral("Desk Seven"), QStringLiteral("--identity"), identity.path()});

    // Device → host: hello on connecting, then ops and a spoken request from standard input.
    ASSERT_TRUE(waitUntil([&] { return host.received.size() == 1; }));
    EXPECT_EQ(intro, (DeviceIntro{"desk-7", "Desk Seven"}));
    EXPECT_TRUE(device.hasEvent("connected"));
    EXPECT_EQ(host.received[0].first, (WireMessage{WireMessage::Hello{"desk-7", "Desk Seven", 0}}));
    const Uuid task = Uuid::random();
    const WireMessage ops{
        WireMessage::Ops{{TaskOp{TaskOp::Add{task, "From the device", true, Date{1700000200.0}}},
                          TaskOp{TaskOp::SetDone{task, true, Date{1700000300.0}}}}}};
    device.command(R"({"ops":)" + std::string(R"({"_0":)") +
                   nlohmann::json::parse(*WireCoding::encode(ops))["msg"]["ops"]["_0"].dump() +
                   "}}");
    device.command("say what is next");
    ASSERT_TRUE(waitUntil([&] { return host.received.size() == 3; }));
    EXPECT_EQ(host.received[1].first, ops);
    const auto* voice = host.received[2].first.as<WireMessage::Voice>();
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->transcript, "what is next");

    // Host → device: each kind comes out as one JSON line that decodes to what was sent.
    WallpaperImage picture;
    picture.id = Uuid::random();
    picture.width = 2;
    picture.height = 1;
    picture.rgb = {255, 0, 0, 0, 0, 255};
    const std::vector<WireMessage> sent = {
        snapshotOfTwoTasks(),
        WireMessage{WireMessage::Message{"HELLO DESK", 4}},
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::thinking()}},
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::reply("WRITE IT")}},
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::error("BUSY")}},
        WireMessage{WireMessage::Wallpaper{picture}},
        WireMessage{WireMessage::Wallpaper{std::nullopt}},
    };
    for (const auto& m : sent)
        EXPECT_TRUE(host.link->send(m));
    ASSERT_TRUE(waitUntil([&] { return device.messages().size() == sent.size(); }));
    EXPECT_EQ(device.messages(), sent);
}

// A board comes out as its wire line and then one line per record, notices in queue order then
// cards; "dismiss NAME" reaches the host as the display's dismissal.
TEST(VelmoraDevice, PrintsTheBoardAndSendsDismissals) {
    TestHost host;
    QTemporaryDir identity;
    DeviceProcess device({QStringLiteral("--host"),
                          QStringLiteral("127.0.0.1:%1").arg(host.link->port()),
                          QStringLiteral("--identity"), identity.path()});
    ASSERT_TRUE(waitUntil([&] { return host.received.size() == 1; }));

    const auto boardLines = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& l : device.lines) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.contains("board"))
                out.push_back(j);
        }
        return out;
    };
    Notice later;
    later.name = "later";
    later.text = "Water the plants";
    later.priority = NoticePriority::Low;
    later.postedAt = Date{1700000000};
    Notice build = later;
    build.name = "build";
    build.text = "Build failed";
    build.priority = NoticePriority::High;
    build.icon = "bug";
    Card inbox;
    inbox.name = "inbox";
    inbox.text = "Inbox 3";
    inbox.progress = 30;
    inbox.updatedAt = Date{1700000000};
    Board board = Board::fromRecords({later, build}, {inbox});
    board.advance(Date{1700000001}, false);
    ASSERT_TRUE(host.link->send(WireMessage{WireMessage::BoardUpdate{board}}));
    ASSERT_TRUE(waitUntil([&] { return boardLines().size() == 3; }));
    ASSERT_EQ(device.messages().size(), 1u);
    EXPECT_EQ(device.messages()[0], (WireMessage{WireMessage::BoardUpdate{board}}));
    const auto lines = boardLines();
    EXPECT_EQ(lines[0].value("board", ""), "notice");
    EXPECT_EQ(lines[0].value("name", ""), "build");
    EXPECT_EQ(lines[0].value("text", ""), "Build failed");
    EXPECT_EQ(lines[0].value("icon", ""), "bug");
    EXPECT_TRUE(lines[0].contains("shownAt"));
    EXPECT_EQ(lines[1].value("name", ""), "later");
    EXPECT_EQ(lines[1].value("priority", ""), "low");
    EXPECT_EQ(lines[2].value("board", ""), "card");
    EXPECT_EQ(lines[2].value("text", ""), "Inbox 3");
    EXPECT_EQ(lines[2].value("progress", 0), 30);
    // The line starts with what a person reads first.
    EXPECT_EQ(device.lines.back().rfind(R"({"board":"card","name":"inbox","text":"Inbox 3")", 0),
              0u)
        << device.lines.back();

    ASSERT_TRUE(host.link->send(WireMessage{WireMessage::BoardUpdate{Board()}}));
    ASSERT_TRUE(waitUntil([&] { return boardLines().size() == 4; }));
    EXPECT_EQ(boardLines().back(), nlohmann::json({{"board", "empty"}}));

    // A bad name is refused on the device; the good one is sent.
    device.command("dismiss not a name");
    device.command("dismiss build");
    ASSERT_TRUE(waitUntil([&] { return host.received.size() == 2; }));
    EXPECT_EQ(host.received[1].first, (WireMessage{WireMessage::Dismiss{"build"}}));
}

// Each reason a host gives is printed, with the address it was reached at, and while waiting
// the request's code once the code exchange made one: the code computed from both certificates
// and both values. A host that gives no reason, nothing more.
TEST(VelmoraDevice, ReportsADeclinedInvitationAndWhy) {
    const QByteArray hostNonce(16, '\x5a');
    const auto bytes = [](const QByteArray& x) {
        return std::span(reinterpret_cast<const std::uint8_t*>(x.constData()),
                         static_cast<std::size_t>(x.size()));
    };
    const struct {
        DeclineReason reason;
        const char* why;  // empty: no "why" key
    } cases[] = {
        {DeclineReason::Waiting, "waiting"},
        {DeclineReason::Refused, "refused"},
        {DeclineReason::TooManyRequests, "tooManyRequests"},
        {DeclineReason::UpdateDisplay, "updateDisplay"},
        {DeclineReason::Unspecified, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TestHost host;
        QByteArray deviceCertificate, deviceNonce;
        host.link->shouldAccept = [&](const Peer&, const std::optional<std::string>& context,
                                      const QByteArray& certificate) {
            if (c.reason != DeclineReason::Waiting)
                return InvitationAnswer::declined(c.reason);
            const auto commitment = codeCommitment(bytes(host.link->certificateFingerprint()),
                                                   bytes(certificate), bytes(hostNonce));
            const QByteArray committed(reinterpret_cast<const char*>(commitment->data()), 32);
            const QByteArray nonce = readInviteCode(context).deviceNonce;
            if (!deviceCertificate.isEmpty() && !nonce.isEmpty()) {
                deviceNonce = nonce;
                return InvitationAnswer::declined(c.reason, committed, hostNonce);
            }
            deviceCertificate = certificate;
            return InvitationAnswer::declined(c.reason, committed);
        };
        QTemporaryDir identity;
        DeviceProcess device({QStringLiteral("--host"),
                              QStringLiteral("127.0.0.1:%1").arg(host.link->port()),
                              QStringLiteral("--identity"), identity.path()});
        nlohmann::json line;
        const auto lastDeclined = [&] {
            for (const auto& l : device.lines) {
                auto j = nlohmann::json::parse(l, nullptr, false);
                if (j.is_object() && j.value("event", "") == "declined")
                    line = j;
            }
            return !line.is_null() && (c.reason != DeclineReason::Waiting || line.contains("code"));
        };
        ASSERT_TRUE(waitUntil(lastDeclined)) << line.dump();
        EXPECT_EQ(line.value("why", ""), c.why) << line.dump();
        EXPECT_EQ(line.value("address", ""), "127.0.0.1") << line.dump();
        const std::string reason = line.value("reason", "");
        EXPECT_EQ(reason.rfind("the host declined the invitation: ", 0), 0u) << reason;
        if (c.reason != DeclineReason::Waiting) {
            EXPECT_FALSE(line.contains("code")) << line.dump();
            continue;
        }
        EXPECT_EQ(line.value("code", ""),
                  exchangeVerificationCode(bytes(host.link->certificateFingerprint()),
                                           bytes(deviceCertificate), bytes(hostNonce),
                                           bytes(deviceNonce)));
        EXPECT_NE(reason.find("waiting for the person's decision"), std::string::npos);
    }
}

TEST(VelmoraDevice, RefusesBadArguments) {
    const QStringList cases[] = {
        {QStringLiteral("--host"), QStringLiteral("localhost")},
        {QStringLiteral("--host"), QStringLiteral("127.0.0.1:0")},
        {QStringLiteral("--host"), QStringLiteral("127.0.0.1:70000")},
        {QStringLiteral("--host"), QStringLiteral(":7879")},
        {QStringLiteral("--id"), QString()},
        {QStringLiteral("--id"), QStringLiteral("  \t ")},
        {QStringLiteral("--frobnicate")},
        {QStringLiteral("extra")},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        QProcess p;
        p.start(QStringLiteral(VELMORA_DEVICE_BINARY), args);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardError().startsWith("velmora-device: "));
    }
}

TEST(VelmoraDevice, TurnsCommandLinesIntoMessages) {
    std::string error;
    auto voice = messageForCommand("say hello there", &error);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->as<WireMessage::Voice>()->transcript, "hello there");
    EXPECT_EQ(messageForCommand(R"({"v":1,"msg":{"message":{"text":"A","seconds":1}}})", &error),
              (WireMessage{WireMessage::Message{"A", 1}}));
    EXPECT_EQ(messageForCommand(R"({"message":{"text":"A","seconds":1}})", &error),
              (WireMessage{WireMessage::Message{"A", 1}}));
    EXPECT_EQ(messageForCommand("dismiss build-7.log", &error),
              (WireMessage{WireMessage::Dismiss{"build-7.log"}}));
    for (const char* bad : {"say", "{not json", R"({"nonsense":{}})", "hello", "dismiss",
                            "dismiss two words", "dismissbuild"}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(messageForCommand(bad, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace velmora
