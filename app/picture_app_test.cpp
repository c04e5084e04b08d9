// End-to-end tests of pictures and messages: an agent's calls go to the real MCP endpoint of
// `velmora --headless` over TCP, and a real velmora-device, admitted by the user, must receive
// what the calls put on the display. The images are made by each test with ImageMagick.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/app_testing.h"
#include "kit/model/base64.h"
#include "kit/model/deck_json.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

const std::string kNotAnImage = "That isn't an image this computer can read.";

using apptest::Child;

// The payload of one message case printed by velmora-device, if the line is that case.
std::optional<Json> messageCase(const std::string& line, const char* kind) {
    auto doc = json::parse(line);
    if (!doc || !doc->is_object() || !doc->contains("msg") || !(*doc)["msg"].is_object() ||
        !(*doc)["msg"].contains(kind))
        return std::nullopt;
    return (*doc)["msg"][kind];
}

struct ReceivedPicture {
    std::string id;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> rgb;
    bool fill = false;
};

std::optional<ReceivedPicture> receivedPicture(const std::string& line) {
    auto payload = messageCase(line, "wallpaper");
    if (!payload || !payload->contains("_0"))
        return std::nullopt;
    const Json& image = (*payload)["_0"];
    auto rgb = base64::decode(image.at("rgb").get<std::string>());
    if (!rgb)
        return std::nullopt;
    return ReceivedPicture{image.at("id").get<std::string>(), image.at("width").get<std::int64_t>(),
                           image.at("height").get<std::int64_t>(), std::move(*rgb),
                           image.at("fill").get<bool>()};
}

std::optional<std::string> snapshotWallpaperId(const std::string& line) {
    auto payload = messageCase(line, "snapshot");
    if (!payload || !(*payload)["_0"].contains("wallpaperID"))
        return std::nullopt;
    return (*payload)["_0"]["wallpaperID"].get<std::string>();
}

// Generous time-outs: a 20 MB body goes through a sanitizer build.
std::optional<apptest::ToolAnswer> callTool(quint16 port, const std::string& name,
                                            const Json& arguments) {
    return apptest::callTool(port, name, arguments, 120000);
}

std::string pictureSetText(std::int64_t width, std::int64_t height, bool fill) {
    return "Picture set (" + std::to_string(width) + "\u00D7" + std::to_string(height) + ", " +
           (fill ? "fill" : "fit") + ") and the display switched to it.";
}

class PictureAppTest : public apptest::CompanionFixture {
  protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        // ImageMagick's scratch files stay in the test's folder too.
        env.insert(QStringLiteral("MAGICK_TEMPORARY_PATH"), dir.path());
        QDir().mkpath(dir.filePath(QStringLiteral("images")));
    }

    // The companion with one admitted device that has been shown the first snapshot.
    void startCompanionAndDevice() {
        companion = startCompanion();
        device = startDevice(QStringLiteral("desk"), QStringLiteral("Desk"));
        ASSERT_NO_FATAL_FAILURE(admit(QStringLiteral("desk"), QStringLiteral("Desk")));
        ASSERT_TRUE(device->waitForLine(
            0, [](const std::string& l) { return messageCase(l, "snapshot").has_value(); }));
    }

    // Runs ImageMagick's convert with `args` and the output file last; the file's path.
    std::string makeImage(const QString& fileName, QStringList args) {
        const QString path = dir.filePath(QStringLiteral("images/") + fileName);
        args << path;
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("convert"), args);
        const bool done = p.waitForFinished(120000) && p.exitCode() == 0;
        EXPECT_TRUE(done) << "convert " << args.join(QLatin1Char(' ')).toStdString() << ": "
                          << p.readAll().toStdString();
        return path.toStdString();
    }

    std::string writeFile(const QString& fileName, const QByteArray& bytes) {
        const QString path = dir.filePath(QStringLiteral("images/") + fileName);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path.toStdString();
    }

    // After a picture was set: the device's wallpaper message that arrived after line `from`,
    // checked to come before the first snapshot that names it.
    std::optional<ReceivedPicture> pictureDelivered(std::size_t from) {
        auto at = device->waitForLine(
            from, [](const std::string& l) { return receivedPicture(l).has_value(); });
        if (!at) {
            ADD_FAILURE() << "no wallpaper message reached the device";
            return std::nullopt;
        }
        auto picture = receivedPicture(device->lines()[*at]);
        auto named = device->waitForLine(
            from, [&](const std::string& l) { return snapshotWallpaperId(l) == picture->id; });
        if (!named) {
            ADD_FAILURE() << "no snapshot named the picture " << picture->id;
            return std::nullopt;
        }
        EXPECT_LT(*at, *named) << "the snapshot that shows the picture came before the picture";
        return picture;
    }

    std::optional<std::string> savedWallpaperId() {
        auto state = savedState();
        if (!state || !state->wallpaperID)
            return std::nullopt;
        return state->wallpaperID->string();
    }

    std::unique_ptr<Child> companion;
    std::unique_ptr<Child> device;
};

struct PixelCheck {
    int x;
    int y;
    int r;
    int g;
    int b;
    int tolerance;  // per channel; lossy formats need more
};

struct PictureCase {
    const char* name;
    QString fileName;
    QStringList convertArgs;
    bool fit;
    std::int64_t width;
    std::int64_t height;
    std::vector<PixelCheck> pixels;
    int exifOrientation = 0;  // written into the JPEG afterwards when not 0
};

// ImageMagick writes no EXIF block for an image it made itself, so the orientation goes in by
// hand: an APP1 segment right after the start-of-image marker, holding a big-endian TIFF header
// and one IFD entry, Orientation (0x0112), SHORT, 1 value.
void insertExifOrientation(const std::string& path, int orientation) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray jpeg = file.readAll();
    file.close();
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8"));
    QByteArray segment = QByteArray::fromHex("FFE10022") + QByteArray("Exif\0\0", 6) +
                         QByteArray::fromHex(
                             "4D4D002A00000008"
                             "0001"
                             "0112000300000001") +
                         QByteArray(1, '\0') + QByteArray(1, static_cast<char>(orientation)) +
                         QByteArray::fromHex(
                             "0000"
                             "00000000");
    jpeg.insert(2, segment);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(jpeg);
}

TEST_F(PictureAppTest, PicturesGivenByPathArriveUprightAndBlendedOverBlack) {
    ASSERT_NO_FATAL_FAILURE(startCompanionAndDevice());
    const PictureCase cases[] = {
        // Scaled down to 160 on the longer side, aspect kept; red at the top, blue at the bottom.
        {"4000x3000 JPEG",
         QStringLiteral("large.jpg"),
         {QStringLiteral("-size"), QStringLiteral("4000x3000"), QStringLiteral("gradient:red-blue"),
          QStringLiteral("-quality"), QStringLiteral("90")},
         false,
         160,
         120,
         {{80, 0, 255, 0, 0, 40}, {80, 119, 0, 0, 255, 40}},
         0},
        // Stored 320x160 with a red top-left quarter and EXIF orientation 6 (turn clockwise to
        // view): upright it is 160x320 shown as 80x160, the red quarter at the top right. A
        // picture left unturned would be 160x80; one turned the wrong way has red at the bottom.
        {"JPEG with EXIF orientation 6",
         QStringLiteral("rotated.jpg"),
         {QStringLiteral("-size"), QStringLiteral("320x160"), QStringLiteral("xc:blue"),
          QStringLiteral("-fill"), QStringLiteral("red"), QStringLiteral("-draw"),
          QStringLiteral("rectangle 0,0 159,79")},
         true,
         80,
         160,
         {{70, 10, 255, 0, 0, 60},
          {10, 10, 0, 0, 255, 60},
          {10, 150, 0, 0, 255, 60},
          {70, 150, 0, 0, 255, 60}},
         6},
        // Left half fully transparent white (the colour under zero alpha must not show), right
        // half white at half opacity.
        {"PNG with transparency",
         QStringLiteral("alpha.png"),
         {QStringLiteral("-size"), QStringLiteral("100x100"),
          QStringLiteral("xc:rgba(255,255,255,0)"), QStringLiteral("-fill"),
          QStringLiteral("rgba(255,255,255,0.5)"), QStringLiteral("-draw"),
          QStringLiteral("rectangle 50,0 99,99"), QStringLiteral("-depth"), QStringLiteral("8"),
          QStringLiteral("-define"), QStringLiteral("png:color-type=6")},
         false,
         100,
         100,
         {{10, 50, 0, 0, 0, 2}, {49, 0, 0, 0, 0, 2}, {75, 50, 128, 128, 128, 3}},
         0},
        // Smaller than the limit: never enlarged, colours exact.
        {"100x60 PNG",
         QStringLiteral("small.png"),
         {QStringLiteral("-size"), QStringLiteral("100x60"), QStringLiteral("xc:#336699")},
         false,
         100,
         60,
         {{0, 0, 0x33, 0x66, 0x99, 1}, {99, 59, 0x33, 0x66, 0x99, 1}},
         0},
        // Red, then green, then blue: only the first frame counts.
        {"three-frame GIF",
         QStringLiteral("frames.gif"),
         {QStringLiteral("-size"), QStringLiteral("40x30"), QStringLiteral("xc:red"),
          QStringLiteral("xc:lime"), QStringLiteral("xc:blue"), QStringLiteral("-loop"),
          QStringLiteral("0")},
         false,
         40,
         30,
         {{0, 0, 255, 0, 0, 10}, {20, 15, 255, 0, 0, 10}, {39, 29, 255, 0, 0, 10}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeImage(c.fileName, c.convertArgs);
        if (c.exifOrientation != 0) {
            ASSERT_NO_FATAL_FAILURE(insertExifOrientation(path, c.exifOrientation));
        }
        const std::size_t before = device->lines().size();
        Json arguments = {{"path", path}};
        if (c.fit)
            arguments["fit"] = "fit";
        auto answer = callTool(mcpPort, "set_wallpaper", arguments);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->isError);
        EXPECT_EQ(answer->text, pictureSetText(c.width, c.height, !c.fit));

        auto picture = pictureDelivered(before);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, c.width);
        EXPECT_EQ(picture->height, c.height);
        EXPECT_EQ(picture->fill, !c.fit);
        ASSERT_EQ(picture->rgb.size(), static_cast<std::size_t>(c.width * c.height * 3));
        for (const auto& p : c.pixels) {
            SCOPED_TRACE(::testing::Message() << "pixel " << p.x << "," << p.y);
            const std::size_t at = (static_cast<std::size_t>(p.y) * c.width + p.x) * 3;
            EXPECT_NEAR(picture->rgb[at], p.r, p.tolerance);
            EXPECT_NEAR(picture->rgb[at + 1], p.g, p.tolerance);
            EXPECT_NEAR(picture->rgb[at + 2], p.b, p.tolerance);
        }
        EXPECT_EQ(savedWallpaperId(), picture->id);
    }
}

// Files that are no picture, or no file at all, answer their error and leave the picture on the
// display alone: the device gets nothing until the next message, and state.json keeps the id.
TEST_F(PictureAppTest, UnreadableFilesAnswerTheirErrorAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startCompanionAndDevice());
    const std::string good =
        makeImage(QStringLiteral("good.png"),
                  {QStringLiteral("-size"), QStringLiteral("20x10"), QStringLiteral("xc:green")});
    const std::size_t start = device->lines().size();
    auto set = callTool(mcpPort, "set_wallpaper", {{"path", good}});
    ASSERT_TRUE(set);
    ASSERT_FALSE(set->isError) << set->text;
    auto picture = pictureDelivered(start);
    ASSERT_TRUE(picture);

    const std::string folder = dir.filePath(QStringLiteral("images")).toStdString();
    const std::string missing = folder + "/missing.png";
    // A one-page PDF, 320 x 160 points: libvips could render it, but a document is no picture.
    const QByteArray pdf =
        "%PDF-1.4\n"
        "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
        "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
        "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 320 160]>> endobj\n"
        "trailer <</Root 1 0 R>>\n%%EOF\n";
    const struct {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"text bytes", writeFile(QStringLiteral("notes.png"), "Just some notes, not a picture.\n"),
         kNotAnImage},
        {"empty file", writeFile(QStringLiteral("empty.jpg"), {}), kNotAnImage},
        {"PDF document", writeFile(QStringLiteral("page.pdf"), pdf), kNotAnImage},
        // Endless and not a regular file: refused without reading, so the call returns.
        {"/dev/zero", "/dev/zero", "Couldn't read /dev/zero."},
        {"folder", folder, "Couldn't read " + folder + "."},
        {"missing file", missing, "Couldn't read " + missing + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = callTool(mcpPort, "set_wallpaper", {{"path", c.path}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->isError);
        EXPECT_EQ(answer->text, c.error);
    }
    {
        SCOPED_TRACE("PDF document as base64");
        auto answer =
            callTool(mcpPort, "set_wallpaper", {{"image_base64", pdf.toBase64().toStdString()}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->isError);
        EXPECT_EQ(answer->text, kNotAnImage);
    }

    // Messages go out in order on the device's session, so everything the failed calls might
    // have sent would come before this one.
    const std::size_t afterPicture = device->lines().size();
    auto sent = callTool(mcpPort, "show_message", {{"text", "ALL DONE"}, {"seconds", 600}});
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->isError);
    EXPECT_EQ(sent->text, "Message sent to the display.");
    auto shown = device->waitForLine(
        afterPicture, [](const std::string& l) { return messageCase(l, "message").has_value(); });
    ASSERT_TRUE(shown);
    const Json message = *messageCase(device->lines()[*shown], "message");
    EXPECT_EQ(message["text"], "ALL DONE");
    EXPECT_EQ(message["seconds"], 60);  // at most a minute
    for (std::size_t i = start; i < *shown; ++i) {
        SCOPED_TRACE(device->lines()[i].substr(0, 120));
        if (auto other = receivedPicture(device->lines()[i])) {
            EXPECT_EQ(other->id, picture->id);
        }
        if (auto named = snapshotWallpaperId(device->lines()[i])) {
            EXPECT_EQ(*named, picture->id);
        }
    }
    EXPECT_EQ(savedWallpaperId(), picture->id);
}

std::optional<long> peakResidentKb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return std::nullopt;
}

// A photo-sized picture as a 20 MB Base64 data URL in one request body. Prints the time from
// request to answer and the companion's peak memory; these are measurements, not limits.
TEST_F(PictureAppTest, ATwentyMegabyteBase64PictureGoesThroughTheEndpoint) {
    ASSERT_NO_FATAL_FAILURE(startCompanionAndDevice());
    // Noise does not compress: 2600 x 1950 RGB is about 15 MB of PNG, 20 MB as Base64.
    const std::string path =
        makeImage(QStringLiteral("noise.png"),
                  {QStringLiteral("-size"), QStringLiteral("2600x1950"), QStringLiteral("xc:"),
                   QStringLiteral("+noise"), QStringLiteral("Random"), QStringLiteral("-depth"),
                   QStringLiteral("8")});
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const std::string encoded = "data:image/png;base64," + base64::encode(std::vector<std::uint8_t>(
                                                               bytes.begin(), bytes.end()));
    ASSERT_GE(encoded.size(), 19'000'000u);

    const qint64 pid = companion->process().processId();
    const auto peakBefore = peakResidentKb(pid);
    const std::size_t before = device->lines().size();
    QElapsedTimer timer;
    timer.start();
    auto answer = callTool(mcpPort, "set_wallpaper", {{"image_base64", encoded}});
    const qint64 elapsedMs = timer.elapsed();
    const auto peakAfter = peakResidentKb(pid);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->isError) << answer->text;
    EXPECT_EQ(answer->text, pictureSetText(160, 120, true));
    auto picture = pictureDelivered(before);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160);
    EXPECT_EQ(picture->height, 120);

    std::printf(
        "20 MB Base64 set_wallpaper: body %zu bytes, request to answer %lld ms, companion "
        "VmHWM %ld kB before, %ld kB after\n",
        encoded.size(), static_cast<long long>(elapsedMs), peakBefore.value_or(-1),
        peakAfter.value_or(-1));
}

}  // namespace
}  // namespace velmora
