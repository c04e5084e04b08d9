// End to end: `velmora icon add|remove|list` against `velmora --headless`, and a real
// velmora-device, admitted by the user, receiving the person's icons. The picture files are
// made by the test (PNGs with Qt, GIFs by hand).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <string>

#include "app/testing/app_testing.h"
#include "companion/core/testing/icon_files.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

// The "icon" message printed by velmora-device, if the line is one.
std::optional<Json> iconMessage(const std::string& line) {
    // Device output that is not JSON fails the parse and is passed over. The checks run from the
    // outside in, since each lookup relies on the one before it: an object, then "msg" in it, then
    // "icon" in that.
    auto doc = json::parse(line);
    if (!doc || !doc->is_object() || !doc->contains("msg") || !(*doc)["msg"].is_object() ||
        !(*doc)["msg"].contains("icon"))
        return std::nullopt;
    return (*doc)["msg"]["icon"];
}

// The frames of the icon `name` in a line, or -1 for its removal; absent for other lines.
std::optional<int> iconFrames(const std::string& line, const std::string& name) {
    // An absent result equals no number, so callers can compare directly with 32, 1 or -1: an
    // unrelated line, or one about another icon, simply does not match and the wait goes on.
    const auto icon = iconMessage(line);
    if (!icon || !icon->is_object() || icon->value("name", "") != name)
        return std::nullopt;
    if (!icon->contains("image"))
        return -1;
    return static_cast<int>((*icon)["image"]["frames"].size());
}

class IconAppTest : public apptest::CompanionFixture {
  protected:
    // Writes into the test's own folder and returns the full path. The QFile closes when it goes
    // out of scope, so the bytes are written out before a command gets the path. EXPECT is used
    // because ASSERT needs a function that returns void.
    QString file(const char* name, const QByteArray& bytes) const {
        const QString path = dir.filePath(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // A square of one colour, encoded as PNG in memory. Side 8 is the size the companion accepts;
    // side 16 serves for the refusal.
    QString pngFile(const char* name, int side) const {
        QImage image(side, side, QImage::Format_ARGB32);
        image.fill(QColor(255, 80, 0));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, "PNG"));
        return file(name, bytes);
    }
    // An 8 x 8 animation whose frame i is built from the number i. The test asks for 32 frames,
    // which are accepted, and for 33, one too many.
    QString gifFile(const char* name, int frames) const {
        std::vector<testing::GifFrame> list;
        for (int i = 0; i < frames; ++i)
            list.push_back(testing::gifFrame(static_cast<std::uint8_t>(i), 20));
        return file(name, testing::gif(8, 8, list));
    }
    // Where the companion keeps an added icon: a JSON file named after it, below the data folder.
    QString iconPath(const char* name) const {
        return dir.filePath(QStringLiteral("data/velmora/icons/")) + QLatin1String(name);
    }
};

// One companion and one display go through the life of an icon: added, listed, removed, kept over
// a restart. The steps build on each other: the list expects both spin and mail, and the last step
// expects mail to be there still.
TEST_F(IconAppTest, IconsAreAddedListedRemovedAndReachTheDisplays) {
    auto companion = startCompanion();
    auto device = startDevice(QStringLiteral("one"));
    admit(QStringLiteral("one"));
    // The snapshot shows that the display is admitted and being served before the first icon is
    // added.
    ASSERT_TRUE(device->waitForNewLine(
        [](const std::string& l) { return apptest::snapshotRevision(l).has_value(); }));

    // The longest animation fits one request; the display gets it at once.
    const QString spin = gifFile("spin.gif", 32);
    EXPECT_EQ(
        command({QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("spin"), spin}),
        std::make_pair(0, std::string("Added the icon \"spin\" (32 frames).\n")));
    ASSERT_TRUE(
        device->waitForNewLine([](const std::string& l) { return iconFrames(l, "spin") == 32; }));
    // The mask 0777 drops the file type bits from st_mode and leaves the permissions: 0600,
    // reading and writing for the owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(iconPath("spin.json")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A built-in icon is called mail too, so the answer has a second half that the one for spin
    // did not have. A PNG counts as an animation of one frame.
    EXPECT_EQ(command({QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("mail"),
                       pngFile("mail.png", 8)}),
              std::make_pair(0, std::string("Added the icon \"mail\" (1 frame); it shows in place "
                                            "of the built-in one.\n")));
    ASSERT_TRUE(
        device->waitForNewLine([](const std::string& l) { return iconFrames(l, "mail") == 1; }));
    // A notice knows the person's icons as it knows the built-in ones.
    const auto [posted, answer] = command({QStringLiteral("notify"), QStringLiteral("--icon"),
                                           QStringLiteral("spin"), QStringLiteral("Spinning")});
    EXPECT_EQ(posted, 0) << answer;
    EXPECT_EQ(answer.find("no icon"), std::string::npos) << answer;
    const auto [unknown, without] = command({QStringLiteral("notify"), QStringLiteral("--icon"),
                                             QStringLiteral("dryer"), QStringLiteral("Drying")});
    // An unknown icon does not fail the notice: the status is still 0, and the text alone tells
    // the difference.
    EXPECT_EQ(unknown, 0) << without;
    EXPECT_NE(without.find("There is no icon \"dryer\"; it shows without one."), std::string::npos)
        << without;

    auto [listed, list] = command({QStringLiteral("icon"), QStringLiteral("list")});
    EXPECT_EQ(listed, 0);
    // rfind from position 0 can match at the very start alone, which makes this a starts-with
    // test; the built-in names after "check cross" are left open. mail is listed before spin
    // although it was added later.
    EXPECT_EQ(list.rfind("Your icons (2 of 256):\n  mail\t1 frame\tin place of the built-in one\n"
                         "  spin\t32 frames\nBuilt-in icons (48):\n  check cross",
                         0),
              0u)
        << list;

    // Bad arguments: status 2 and what is wrong, before the companion is asked.
    struct Bad {
        QStringList args;
        // The exact message expected; empty where the status alone is checked.
        std::string says;
    };
    // Three rows have a bad picture (16 x 16, 33 frames, no picture at all), one has a space in
    // the name, the others lack a word or use an unknown one. The row with the bad name passes the
    // good spin.gif, so that the name is the one thing wrong.
    const Bad bad[] = {
        {{QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("big"),
          pngFile("big.png", 16)},
         "velmora: " + dir.filePath(QStringLiteral("big.png")).toStdString() +
             " is 16 x 16; an icon must be 8 x 8 dots.\n"},
        {{QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("long"),
          gifFile("long.gif", 33)},
         "velmora: " + dir.filePath(QStringLiteral("long.gif")).toStdString() +
             " has 33 frames; at most 32.\n"},
        {{QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("text"),
          file("notes.txt", "not a picture")},
         "velmora: " + dir.filePath(QStringLiteral("notes.txt")).toStdString() +
             " is not a PNG or GIF picture.\n"},
        {{QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("bad name"), spin}, ""},
        {{QStringLiteral("icon"), QStringLiteral("add"), QStringLiteral("spin")}, ""},
        {{QStringLiteral("icon"), QStringLiteral("remove")}, ""},
        {{QStringLiteral("icon"), QStringLiteral("rename"), QStringLiteral("a")}, ""},
        {{QStringLiteral("icon")}, ""},
    };
    for (const Bad& b : bad) {
        const auto [code, text] = command(b.args);
        EXPECT_EQ(code, 2) << b.args.join(QLatin1Char(' ')).toStdString() << ": " << text;
        if (!b.says.empty()) {
            EXPECT_EQ(text, b.says);
        }
    }

    // Removing: the display hears it; what is not there, or built in, is refused (status 1).
    EXPECT_EQ(command({QStringLiteral("icon"), QStringLiteral("remove"), QStringLiteral("spin")}),
              std::make_pair(0, std::string("Removed the icon \"spin\".\n")));
    ASSERT_TRUE(
        device->waitForNewLine([](const std::string& l) { return iconFrames(l, "spin") == -1; }));
    // A file left behind could bring the icon back at the next start.
    EXPECT_FALSE(QFile::exists(iconPath("spin.json")));
    EXPECT_EQ(command({QStringLiteral("icon"), QStringLiteral("remove"), QStringLiteral("spin")}),
              std::make_pair(1, std::string("velmora: You have no icon named \"spin\" (velmora "
                                            "icon list lists them).\n")));
    EXPECT_EQ(
        command({QStringLiteral("icon"), QStringLiteral("remove"), QStringLiteral("check")}).first,
        1);

    // A restart keeps the icons, and the display that comes back is sent them again.
    companion->process().terminate();
    // The old process must have ended before the next one starts: a companion that finds another
    // one running gives up with status 3 (main.cpp).
    ASSERT_TRUE(companion->process().waitForFinished(20000));
    companion = startCompanion();
    // The device kept running meanwhile and is not admitted a second time, so it has to come back
    // by itself; hence the longer wait of 30 seconds.
    ASSERT_TRUE(device->waitForNewLine(
        [](const std::string& l) { return iconFrames(l, "mail") == 1; }, 30000));
}

}  // namespace
}  // namespace velmora
