#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "companion/core/testing/companion_testing.h"
#include "companion/mcp/testing/tools_rig.h"
#include "companion/mcp/tool_texts.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/base64.h"

namespace velmora {
namespace {

using velmora::testing::admittedDevice;
using velmora::testing::ToolsRig;

using json::Json;
using velmora::testing::TestDevice;
using velmora::testing::waitUntil;

// A 4 × 2 red PNG.
constexpr char kRedPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACAQMAAABFZu8gAAAABGdBTUEAALGPC/"
    "xhBQAAACBjSFJNAAB6JgAAgIQAAPoAAACA6AAAdTAAAOpgAAA6"
    "mAAAF3CculE8AAAABlBMVEX/AAD///9BHTQRAAAAAWJLR0QB/"
    "wIt3gAAAAxJREFUCNdjYGBgAAAABAABJzQnCgAAAABJRU5ErkJggg==";

class DisplayToolsTest : public ::testing::Test {
  protected:
    void SetUp() override { c = std::make_unique<ToolsRig>(dir, velmora::testing::clockOf(clock)); }

    MCPToolResult call(const std::string& name, const Json& args = Json::object()) {
        return c->tools.call(name, args);
    }
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    static QByteArray redPng() { return QByteArray::fromBase64(kRedPng); }

    QTemporaryDir dir;
    Date clock{1797403578};
    std::unique_ptr<ToolsRig> c;
};

TEST_F(DisplayToolsTest, DeviceStatusOfAFreshCompanion) {
    EXPECT_EQ(
        call("device_status"),
        MCPToolResult::ok(
            "No devices connected.\nMode: clock.\nNo current task.\n"
            "Focus timer: set to 25 min, not started.\nNo picture.\n"
            "Picture mode shows the rain scene; nothing behind the clock.",
            {{"connected", Json::array()},
             {"waiting", Json::array()},
             {"mode", "clock"},
             {"currentTask", nullptr},
             {"focus",
              {{"phase", "idle"}, {"minutes", 25}, {"secondsLeft", 1500}, {"taskId", nullptr}}},
             {"picture", nullptr},
             {"scene", "rain"},
             {"showsPicture", false},
             {"behindClock", false}}));
    c->admission.handleInvitation(Peer::create(QString()), DeviceIntro{"ipad", "Desk"}.encode(),
                                  {});
    EXPECT_EQ(
        call("device_status")
            .answerText()
            .rfind("No devices connected.\nWaiting for approval in the Velmora menu: Desk.\nMode:",
                   0),
        0u);
    EXPECT_EQ(call("device_status").answerData()["waiting"], Json::array({"Desk"}));
}

// device_status is written once and kept until something it shows changes: the state, the
// picture, the devices, or the second the timer shows.
TEST_F(DisplayToolsTest, DeviceStatusIsKeptUntilWhatItShowsChanges) {
    auto status = call("device_status").written;
    ASSERT_NE(status, nullptr);
    const auto expectKept = [&](const char* what) {
        EXPECT_EQ(call("device_status").written, status) << what;
    };
    const auto expectNew = [&](const char* what, const std::string& shows) {
        const auto now = call("device_status");
        EXPECT_NE(now.written, status) << what;
        EXPECT_NE(now.answerText().find(shows), std::string::npos)
            << what << ": " << now.answerText();
        status = now.written;
    };
    expectKept("nothing changed");
    clock.seconds += 30;
    expectKept("an idle timer's clock moved");

    ASSERT_FALSE(call("start_focus", {{"minutes", 25}}).isError);
    expectNew("the timer started", "Focus timer: 25:00 left");
    clock.seconds += 0.5;
    expectKept("the shown second is the same");
    clock.seconds += 1;
    expectNew("the shown second moved", "Focus timer: 24:59 left");

    const QString png = writeFile(QStringLiteral("red.png"), redPng());
    ASSERT_FALSE(call("set_wallpaper", {{"path", png.toStdString()}}).isError);
    expectNew("a picture", "Picture: 4\u00D72, fill.");
    // The fill alone changes only the picture, not the state.
    const auto revision = c->companion.state().revision;
    ASSERT_TRUE(c->companion.setPictureFill(false).changed());
    ASSERT_EQ(c->companion.state().revision, revision);
    expectNew("the picture's fill", "Picture: 4\u00D72, fit.");

    c->admission.handleInvitation(Peer::create(QString()), DeviceIntro{"ipad", "Desk"}.encode(),
                                  {});
    expectNew("a device waits", "Waiting for approval in the Velmora menu: Desk.");
    expectKept("nothing changed since");
}

TEST_F(DisplayToolsTest, MessagesReachTheDevicesWithClampedSeconds) {
    EXPECT_EQ(call("show_message", {{"text", "hi"}}),
              MCPToolResult::ok("Message sent to the display. No device is connected right now, so "
                                "nobody will see it."));
    EXPECT_EQ(call("show_message", {{"text", ""}}), MCPToolResult::error("text is required."));
    EXPECT_EQ(call("show_message", {{"text", 5}}), MCPToolResult::error("text is required."));

    auto device = admittedDevice(*c, QStringLiteral("one"));
    const std::pair<Json, double> cases[] = {
        {0.5, 2}, {600, 60}, {"10", 6}, {12.5, 12.5}, {nullptr, 6}};
    for (const auto& [seconds, shown] : cases) {
        SCOPED_TRACE(seconds.dump());
        const auto before = device->received.size();
        EXPECT_EQ(call("show_message", {{"text", "   "}, {"seconds", seconds}}),
                  MCPToolResult::ok("Message sent to the display."));
        ASSERT_TRUE(waitUntil([&] { return device->received.size() > before; }));
        EXPECT_EQ(device->received.back(), (WireMessage{WireMessage::Message{"   ", shown}}));
    }
}

TEST_F(DisplayToolsTest, ModesByTheirExactNames) {
    EXPECT_EQ(call("set_mode", {{"mode", "focus"}}), MCPToolResult::ok("Display mode: focus."));
    EXPECT_EQ(c->companion.state().mode, DeckMode::Focus);
    for (const Json& bad : {Json("Clock"), Json(1), Json()}) {
        EXPECT_EQ(
            call("set_mode", {{"mode", bad}}),
            MCPToolResult::error(R"(mode must be "clock", "tasks", "focus" or "wallpaper".)"));
    }
}

TEST_F(DisplayToolsTest, StartFocusChecksItsArguments) {
    call("add_task", {{"title", "Report"}});
    call("add_task", {{"title", "Mail"}});
    const std::string mail = c->companion.state().tasks()[1].id.string();
    for (const Json& minutes : {Json(0), Json(121), Json(0.99), Json(-5), Json(1e300)}) {
        SCOPED_TRACE(minutes.dump());
        EXPECT_EQ(call("start_focus", {{"minutes", minutes}}),
                  MCPToolResult::error("minutes must be between 1 and 120."));
    }
    for (const Json& id : {Json("nope"), Json(7), Json(Uuid::random().string())}) {
        SCOPED_TRACE(id.dump());
        EXPECT_EQ(call("start_focus", {{"task_id", id}}),
                  MCPToolResult::error("No task with that id. Call list_tasks to see ids."));
    }
    EXPECT_FALSE(c->companion.state().focus);

    const auto revision = c->companion.state().revision;
    EXPECT_EQ(call("start_focus", {{"minutes", 120.9}, {"task_id", mail}}),
              MCPToolResult::ok("Started. Focus timer: 120:00 left on \"Mail\"."));
    EXPECT_EQ(c->companion.state().revision, revision + 1);  // select, timer and mode in one batch
    EXPECT_EQ(c->companion.state().current()->title, "Mail");
    EXPECT_EQ(c->companion.state().mode, DeckMode::Focus);

    clock.seconds += 60;
    EXPECT_EQ(call("start_focus", {{"minutes", 45}}).text,
              "Started. Focus timer: 45:00 left on \"Mail\".");
    clock.seconds += 45 * 60;
    EXPECT_NE(call("device_status")
                  .answerText()
                  .find("\nFocus timer: time is up on \"Mail\"; the display shows TIME UP.\n"),
              std::string::npos);
    EXPECT_EQ(call("start_focus", {{"minutes", "ten"}}).text,
              "Started. Focus timer: 45:00 left on \"Mail\".");
}

TEST_F(DisplayToolsTest, PauseAndStop) {
    call("add_task", {{"title", "Report"}});
    EXPECT_EQ(
        call("pause_focus"),
        MCPToolResult::error("The timer isn't running. Focus timer: set to 25 min, not started."));
    call("start_focus", {{"minutes", 50}});
    clock.seconds += 50 * 60 - (12 * 60 + 30.4);
    EXPECT_EQ(call("pause_focus"),
              MCPToolResult::ok("Paused. Focus timer: paused with 12:31 left on \"Report\"."));
    EXPECT_EQ(call("pause_focus"),
              MCPToolResult::error(
                  "The timer isn't running. Focus timer: paused with 12:31 left on \"Report\"."));
    EXPECT_EQ(call("stop_focus"),
              MCPToolResult::ok("Stopped. Focus timer: set to 50 min, not started."));
}

TEST_F(DisplayToolsTest, PicturesByPathOrBase64) {
    const QString png = writeFile(QStringLiteral("red.png"), redPng());
    auto r = call("set_wallpaper", {{"path", png.toStdString()}});
    EXPECT_EQ(r, MCPToolResult::ok(
                     "Picture set (4\u00D72, fill) and the display switched to it. No device is "
                     "connected right now; it'll show when one connects."));
    ASSERT_TRUE(c->companion.wallpaper());
    EXPECT_EQ(c->companion.state().wallpaperID, c->companion.wallpaper()->id);
    EXPECT_EQ(c->companion.state().mode, DeckMode::Wallpaper);
    EXPECT_EQ(c->companion.state().currentLook(), (Look{Backdrop::Rain, true, false}));
    EXPECT_EQ(c->companion.wallpaper()->rgb[0], 255);

    // A data URL with line breaks; "FIT" in capitals still fills; "fit" fits.
    const std::string dataUrl =
        std::string("data:image/png;base64,") + std::string(kRedPng).insert(40, "\n ");
    EXPECT_EQ(call("set_wallpaper", {{"image_base64", dataUrl}, {"fit", "FIT"}})
                  .text.rfind("Picture set (4\u00D72, fill)", 0),
              0u);
    EXPECT_EQ(call("set_wallpaper", {{"image_base64", kRedPng}, {"fit", "fit"}})
                  .text.rfind("Picture set (4\u00D72, fit)", 0),
              0u);
    // A path given wins over Base64.
    EXPECT_EQ(
        call("set_wallpaper", {{"path", dir.filePath(QStringLiteral("missing.png")).toStdString()},
                               {"image_base64", kRedPng}}),
        MCPToolResult::error("Couldn't read " +
                             dir.filePath(QStringLiteral("missing.png")).toStdString() + "."));
    // "~" is the home folder.
    QFile::copy(png, QDir::home().filePath(QStringLiteral("home-red.png")));
    EXPECT_FALSE(call("set_wallpaper", {{"path", "~/home-red.png"}}).isError);
}

TEST_F(DisplayToolsTest, PathsThatAreNoPictureFileAreRefusedWithoutReading) {
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QFile big(dir.filePath(QStringLiteral("big.png")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(64LL * 1024 * 1024 + 1));  // sparse: nothing is really written
    big.close();
    for (const QString& path : {dir.path(), fifo, QStringLiteral("/dev/zero"), big.fileName()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(call("set_wallpaper", {{"path", path.toStdString()}}),
                  MCPToolResult::error("Couldn't read " + path.toStdString() + "."));
    }
    EXPECT_FALSE(c->companion.wallpaper());
}

TEST_F(DisplayToolsTest, BytesThatAreNoPictureChangeNothing) {
    call("set_wallpaper", {{"image_base64", kRedPng}});
    const auto before = c->companion.wallpaper();
    const auto revision = c->companion.state().revision;
    EXPECT_EQ(call("set_wallpaper", {{"image_base64", "abc"}}),
              MCPToolResult::error("image_base64 isn't valid base64."));
    EXPECT_EQ(call("set_wallpaper", {{"image_base64", "aGVsbG8gd29ybGQ="}}),
              MCPToolResult::error("That isn't an image this computer can read."));
    EXPECT_EQ(
        call("set_wallpaper", {{"path", writeFile(QStringLiteral("t.png"), "text").toStdString()}}),
        MCPToolResult::error("That isn't an image this computer can read."));
    EXPECT_EQ(call("set_wallpaper", {{"path", ""}, {"image_base64", ""}}),
              MCPToolResult::error("Give path or image_base64."));
    EXPECT_EQ(c->companion.wallpaper(), before);
    EXPECT_EQ(c->companion.state().revision, revision);
}

TEST_F(DisplayToolsTest, ClearingAndScenes) {
    EXPECT_EQ(
        call("set_scene", {{"scene", "picture"}}),
        MCPToolResult::error("There's no picture. Call set_wallpaper first, or pick a scene."));
    EXPECT_EQ(call("set_scene", {{"scene", "snow"}}),
              MCPToolResult::error("scene must be rain, stars, lava, fire, drive or picture."));
    EXPECT_EQ(call("set_scene", {{"scene", "lava"}, {"behind_clock", true}, {"show", false}}),
              MCPToolResult::ok(
                  "Picture mode shows the lava scene; the lava scene runs behind the clock."));
    EXPECT_EQ(c->companion.state().mode, DeckMode::Clock);

    call("set_wallpaper", {{"image_base64", kRedPng}});
    EXPECT_EQ(c->companion.state().currentLook(), (Look{Backdrop::Lava, true, true}));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("data/wallpaper.json"))));
    EXPECT_EQ(
        call("set_scene"),
        MCPToolResult::ok("Picture mode shows the picture; the lava scene runs behind the clock."));
    EXPECT_EQ(c->companion.state().mode, DeckMode::Wallpaper);

    EXPECT_EQ(call("clear_wallpaper"), MCPToolResult::ok("Picture removed."));
    EXPECT_FALSE(c->companion.state().wallpaperID);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("data/wallpaper.json"))));
    EXPECT_EQ(call("clear_wallpaper"), MCPToolResult::ok("There was no picture."));
    EXPECT_EQ(call("set_scene", {{"scene", "stars"}}).text,
              "Picture mode shows the stars scene; the stars scene runs behind the clock.");
}

TEST_F(DisplayToolsTest, ClearingTellsTheDevicesAndResendsLater) {
    auto device = admittedDevice(*c, QStringLiteral("one"));
    call("set_wallpaper", {{"image_base64", kRedPng}});
    ASSERT_TRUE(waitUntil([&] {
        return !device->received.isEmpty() && device->received.back().as<WireMessage::Snapshot>() &&
               std::any_of(
                   device->received.begin(), device->received.end(),
                   [](const WireMessage& m) { return m.as<WireMessage::Wallpaper>() != nullptr; });
    }));
    // The fill switch keeps the id and sends the picture again; the same value stores nothing.
    const WallpaperImage filled = *c->companion.wallpaper();
    c->companion.setPictureFill(true);
    c->companion.setPictureFill(false);
    EXPECT_EQ(c->companion.wallpaper()->id, filled.id);
    EXPECT_EQ(c->companion.wallpaper()->rgb, filled.rgb);
    ASSERT_TRUE(waitUntil([&] {
        const auto* w = device->received.back().as<WireMessage::Wallpaper>();
        return w && w->image && !w->image->fill;
    }));

    call("clear_wallpaper");
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(device->received.begin(), device->received.end(),
                           [](const WireMessage& m) {
                               return m == WireMessage{WireMessage::Wallpaper{std::nullopt}};
                           });
    }));
}

}  // namespace
}  // namespace velmora
