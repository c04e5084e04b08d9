// The person's icons: picture files made into icons (PNGs and GIFs written by the test), the
// icons folder (add, replace, remove, reload, bounds, broken files, failed writes) and their
// delivery to displays on a real link.
#include "companion/core/icon_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>

#include "companion/core/icon_delivery.h"
#include "companion/core/icon_file.h"
#include "companion/core/testing/companion_testing.h"
#include "companion/core/testing/icon_files.h"

namespace velmora {
namespace {

using testing::gif;
using testing::GifFrame;
using testing::gifFrame;
using testing::gifPaletteColour;

// The mask drops the file type bits that `st_mode` also holds, so the result compares directly
// with 0700 or 0600.
mode_t iconModeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 0777;
}

// A failed ASSERT only leaves this helper, not the calling test. The file is closed on return, so
// readers see all its bytes.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The format can be changed so that a real picture of a type that is not accepted can be made too,
// as for photo.jpg.
QByteArray png(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

class IconFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Writes the bytes under the test's own folder and returns the full path, so a call can stand
    // inside `loadIconFile(...)`.
    QString file(const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QLatin1String(name));
        writeBytes(path, bytes);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(IconFileTest, APngOfEightByEightBecomesAStillIcon) {
    // ARGB32 holds colours not multiplied by alpha, so 200, 100, 50 at alpha 128 can be expected
    // back exactly.
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(QColor(10, 20, 30, 255));
    image.setPixelColor(0, 0, QColor(200, 100, 50, 0));
    // 127 and 128 are the two sides of the alpha bound; the same colour in both leaves alpha as
    // the only difference.
    image.setPixelColor(1, 0, QColor(200, 100, 50, 127));  // not drawn
    image.setPixelColor(2, 0, QColor(200, 100, 50, 128));  // drawn opaque
    image.setPixelColor(7, 7, QColor(255, 255, 255, 255));
    const auto icon = loadIconFile(file("dot.png", png(image)));
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ(icon->frames.size(), 1u);
    // Dots run row by row, index = y * 8 + x: (2, 0) is dot 2, and (7, 7) is 7 * 8 + 7 = 63.
    const auto& dots = icon->frames[0].dots;
    EXPECT_EQ(dots[0], std::nullopt);
    EXPECT_EQ(dots[1], std::nullopt);
    ASSERT_TRUE(dots[2]);
    EXPECT_EQ(dots[2]->r, 200);
    EXPECT_EQ(dots[2]->g, 100);
    EXPECT_EQ(dots[2]->b, 50);
    EXPECT_EQ(dots[3], (RGB8{10, 20, 30}));
    EXPECT_EQ(dots[63], (RGB8{255, 255, 255}));
}

TEST_F(IconFileTest, AGifKeepsItsFramesAndDelays) {
    // A frame of one colour with a transparent hole at pixel 9, the second dot of the second row
    // (1 * 8 + 1).
    const auto holed = [](std::uint8_t index, int delay) {
        GifFrame frame = gifFrame(index, delay);
        frame.transparentZero = true;
        frame.pixels[9] = 0;
        return frame;
    };
    // GIF delays count hundredths of a second, so 5 is 50 ms and 2000 is 20 s. Every frame has its
    // own palette index, which shows whether frames were lost or swapped.
    const auto icon = loadIconFile(file(
        "spin.gif",
        gif(8, 8, {holed(1, 5), gifFrame(2, 0), gifFrame(3, 1), gifFrame(4, 2000), holed(5, 7)})));
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ(icon->frames.size(), 5u);
    // 50 ms as written; 0 and 10 ms as viewers take them, 100 ms; 20 s held to the longest.
    const int delays[] = {50, 100, 100, 10000, 70};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(icon->frames[i].delayMs, delays[i]) << "frame " << i;
        // Frame i was filled with palette index i + 1. Dot 20 lies outside the hole, so it has
        // that colour in the holed frames too.
        EXPECT_EQ(icon->frames[i].dots[20], gifPaletteColour(static_cast<int>(i) + 1)) << i;
    }
    // A transparent dot of the first frame is not drawn; of a later one, it shows the frame
    // before, as viewers show it.
    EXPECT_EQ(icon->frames[0].dots[9], std::nullopt);
    // Frame 4 is filled with index 5, but its hole lets frame 3 through, which was filled with
    // index 4.
    EXPECT_EQ(icon->frames[4].dots[9], gifPaletteColour(4));
    // The longest animation is taken too.
    std::vector<GifFrame> many;
    // Exactly the most frames allowed, with palette indices 0 to 31; the last frame's colour shows
    // that none was dropped.
    for (int i = 0; i < 32; ++i)
        many.push_back(gifFrame(static_cast<std::uint8_t>(i), 4));
    const auto longest = loadIconFile(file("long.gif", gif(8, 8, many)));
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(longest->frames.size(), 32u);
    EXPECT_EQ(longest->frames[31].dots[0], gifPaletteColour(31));
}

TEST_F(IconFileTest, RefusalsSayWhatIsWrong) {
    QImage big(16, 16, QImage::Format_RGB32);
    big.fill(Qt::red);
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::red);
    std::vector<GifFrame> tooMany;
    // 33 frames, one more than allowed.
    for (int i = 0; i < 33; ++i)
        tooMany.push_back(gifFrame(1, 10));
    // A valid PNG with a full 1 MiB of zeros behind it, so it passes the limit by the PNG's own
    // length. Its start is sound, which leaves the size as the only ground for refusal.
    QByteArray huge = png(small);
    huge.append(QByteArray(kMaxIconFileBytes, '\0'));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Nobody writes to this FIFO, so a blocking open for reading would hang the test instead of
    // failing it.
    const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    // An empty `sentence` means the wording is left open and only the file name at its start is
    // checked.
    struct Case {
        QString path;
        QString shownAs;
        std::string sentence;
    };
    // The files are written while this table is built, so all are there before the loop. wide.gif
    // has 9 * 8 = 72 pixels and is wrong in its width alone. cut.png keeps 40 bytes: the 8-byte
    // signature and the 25-byte header chunk are whole, so its size can be read, but the picture
    // data is missing.
    const Case cases[] = {
        {file("big.png", png(big)), QStringLiteral("big.png"),
         "big.png is 16 x 16; an icon must be 8 x 8 dots."},
        {file("big.gif", gif(16, 16, {gifFrame(1, 10, 16)})), QStringLiteral("big.gif"),
         "big.gif is 16 x 16; an icon must be 8 x 8 dots."},
        {file("wide.gif", gif(9, 8, {GifFrame{std::vector<std::uint8_t>(72, 1), 10}})),
         QStringLiteral("wide.gif"), "wide.gif is 9 x 8; an icon must be 8 x 8 dots."},
        {file("many.gif", gif(8, 8, tooMany)), QStringLiteral("many.gif"),
         "many.gif has 33 frames; at most 32."},
        {file("huge.png", huge), QStringLiteral("huge.png"),
         "huge.png is larger than 1 MiB; an icon file is at most 1 MiB."},
        {file("notes.txt", "eight by eight"), QStringLiteral("notes.txt"),
         "notes.txt is not a PNG or GIF picture."},
        {file("empty.png", {}), QStringLiteral("empty.png"),
         "empty.png is not a PNG or GIF picture."},
        {file("photo.jpg", png(small, "JPEG")), QStringLiteral("photo.jpg"),
         "photo.jpg is not a PNG or GIF picture."},
        {file("cut.png", png(small).left(40)), QStringLiteral("cut.png"), ""},
        {dir.filePath(QStringLiteral("missing.png")), QStringLiteral("missing.png"),
         "missing.png does not exist."},
        {folder, QStringLiteral("folder"), "folder is not a file."},
        {fifo, QStringLiteral("fifo.png"), "fifo.png is not a file."},
    };
    for (const Case& c : cases) {
        const auto icon = loadIconFile(c.path, c.shownAs);
        ASSERT_FALSE(icon) << c.shownAs.toStdString();
        if (c.sentence.empty()) {
            // `rfind` from position 0 can match only at the very start, so this tests for a
            // prefix.
            EXPECT_EQ(icon.error().rfind(c.shownAs.toStdString() + " ", 0), 0u) << icon.error();
        } else {
            EXPECT_EQ(icon.error(), c.sentence);
        }
    }
}

// ---- the folder

IconImage solidIcon(RGB8 colour, std::size_t frames = 1) {
    IconImage icon;
    for (std::size_t i = 0; i < frames; ++i) {
        IconImage::Still still;
        still.dots.fill(colour);
        // Each frame gets its own delay (100, 101, 102 ...), so comparing icons also notices
        // frames that were swapped, since their dots are all alike.
        still.delayMs = 100 + static_cast<int>(i);
        icon.frames.push_back(still);
    }
    return icon;
}

// Writes in this process fail once a file would grow past `bytes` (EFBIG, a real write error).
class IconFileSizeLimit {
  public:
    // The limit holds for the whole process, not for one file, so keep such an object in a scope
    // as small as the writes it is meant for.
    explicit IconFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the
        // code under test can then report. This comes before the limit is set.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        // Only the soft limit is lowered. An unprivileged process may raise that again up to the
        // hard limit, which the destructor relies on.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: while the limit still holds, the signal must stay ignored.
    ~IconFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }

  private:
    rlimit m_previous{};
    void (*m_handler)(int) = nullptr;
};

// Makes the data folder but not icons/ in it, so a test starts either with the folder missing or
// with one it makes itself.
class IconStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(data()));
    }
    QString data() const { return dir.filePath(QStringLiteral("data")); }
    QString iconFile(const char* name) const {
        return data() + QStringLiteral("/icons/") + QLatin1String(name);
    }
    QTemporaryDir dir;
};

TEST_F(IconStoreTest, IconsAreAddedReplacedRemovedAndReadBack) {
    IconStore store(data());
    // The icons folder does not exist yet; that is an empty store, not a problem.
    EXPECT_TRUE(store.load().empty());
    QSignalSpy changed(&store, &IconStore::iconChanged);

    const auto added = store.add({"washer", solidIcon({1, 2, 3}, 3)});
    ASSERT_TRUE(added) << added.error().sentence;
    EXPECT_FALSE(added->replaced);
    EXPECT_FALSE(added->overridesBuiltin);
    // The folder was made by the `add` above, so this checks the mode `makeFolder` gives it.
    EXPECT_EQ(iconModeOf(data() + QStringLiteral("/icons")), 0700u);
    EXPECT_EQ(iconModeOf(iconFile("washer.json")), 0600u);
    const auto replaced = store.add({"washer", solidIcon({4, 5, 6})});
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->replaced);
    // A built-in name: the person's icon shows in its place.
    const auto mail = store.add({"mail", solidIcon({7, 8, 9}, 2)});
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->overridesBuiltin);
    EXPECT_EQ(*store.find("mail"), solidIcon({7, 8, 9}, 2));
    // One signal for each successful `add`: washer, washer again, mail.
    EXPECT_EQ(changed.count(), 3);

    // What is on disk reads back the same.
    IconStore again(data());
    EXPECT_TRUE(again.load().empty());
    // The second store has only the files to go by, so equal maps show that names, dots and delays
    // all survive the JSON form.
    EXPECT_EQ(again.icons(), store.icons());
    EXPECT_EQ(again.icons().at("washer"), solidIcon({4, 5, 6}));

    // Known: built-in and the person's; unknown names are not.
    const auto known = iconKnownBy(again);
    EXPECT_TRUE(known("washer"));
    EXPECT_TRUE(known("check"));
    EXPECT_FALSE(known("dryer"));

    ASSERT_TRUE(store.remove("mail"));
    // Compares pointers, not pictures: `find` must hand out the built-in object itself once the
    // person's icon is gone.
    EXPECT_EQ(store.find("mail"), compositor::builtinIcon("mail"));  // the built-in one again
    EXPECT_FALSE(QFile::exists(iconFile("mail.json")));
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(changed.last().at(0).toString(), QStringLiteral("mail"));

    // What cannot be removed or added, and says so; nothing changes.
    const auto builtin = store.remove("check");
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error().kind, IconStoreError::Kind::NotFound);
    EXPECT_EQ(builtin.error().sentence,
              "The icon \"check\" is a built-in one; only your own icons can be removed.");
    const auto missing = store.remove("dryer");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sentence,
              "You have no icon named \"dryer\" (velmora icon list lists them).");
    // "../up" and "a/b" matter most: `pathOf` would turn them into paths outside the folder or
    // below it. The picture is a good one, so the name alone is at fault.
    for (const std::string& name : {std::string(), std::string("two words"), std::string(65, 'a'),
                                    std::string("../up"), std::string("a/b")}) {
        const auto bad = store.add({name, solidIcon({1, 1, 1})});
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error().kind, IconStoreError::Kind::BadName) << name;
    }
    // Here the name is good and `encodeIcon` refuses the picture; `add` reports that as `BadName`
    // as well.
    const auto noFrames = store.add({"blank", IconImage{}});
    ASSERT_FALSE(noFrames);
    EXPECT_EQ(noFrames.error().kind, IconStoreError::Kind::BadName);
    // Still the four changes from above: no refused call sent a signal.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(QDir(data() + QStringLiteral("/icons")).entryList(QDir::Files),
              QStringList{QStringLiteral("washer.json")});
}

TEST_F(IconStoreTest, AtMostTheBoundOfIcons) {
    // A full folder, written by hand, then one more file.
    ASSERT_TRUE(QDir().mkpath(data() + QStringLiteral("/icons")));
    // `<=` writes one file more than the bound: 257 files, icon-1000 to icon-1256.
    for (std::size_t i = 0; i <= kMaxUserIcons; ++i) {
        // Starting at 1000 gives all numbers four digits, so name order is number order and the
        // file left over is known beforehand.
        const std::string name = "icon-" + std::to_string(1000 + i);
        // Written past the store, since `add` would refuse the last one.
        writeBytes(iconFile((name + ".json").c_str()),
                   QByteArray::fromStdString(encodeIcon({name, solidIcon({1, 1, 1})})->dump()));
    }
    IconStore store(data());
    const auto& problems = store.load();
    EXPECT_EQ(store.icons().size(), kMaxUserIcons);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, QStringLiteral("icons/icon-1256.json"));
    EXPECT_EQ(problems[0].reason, "there are 256 icons already");

    const auto full = store.add({"one-more", solidIcon({2, 2, 2})});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, IconStoreError::Kind::Full);
    EXPECT_EQ(full.error().sentence,
              "There are 256 icons already; remove one first (velmora icon remove NAME).");
    // Replacing one is no new one; after a removal there is room again.
    EXPECT_TRUE(store.add({"icon-1000", solidIcon({3, 3, 3})}));
    // Leaves 255 icons, so one new name fits. The skipped icon-1256.json does not move up into the
    // gap, as only `load` reads files.
    ASSERT_TRUE(store.remove("icon-1001"));
    EXPECT_TRUE(store.add({"one-more", solidIcon({2, 2, 2})}));
    EXPECT_EQ(store.icons().size(), kMaxUserIcons);
}

TEST_F(IconStoreTest, BrokenFilesAreSkippedKeptAndReported) {
    // A folder whose name fits the filter: `load` lists files only, so it is neither read nor
    // reported. The call makes icons/ on the way.
    ASSERT_TRUE(QDir().mkpath(data() + QStringLiteral("/icons/folder.json")));
    // The same sound bytes go into three files. Only under good.json does the name inside agree
    // with the file's name.
    const QByteArray good =
        QByteArray::fromStdString(encodeIcon({"good", solidIcon({1, 2, 3})})->dump());
    struct Broken {
        const char* file;
        QByteArray bytes;
        std::string reason;
    };
    // Kept in name order, the order in which `load` reports, so that `problems[i]` belongs to
    // `broken[i]`. d-huge.json is 102400 spaces, over the 65536 allowed and not JSON either; the
    // reason expected shows that size is checked before parsing. The last file holds a good icon,
    // but its name is refused before it is read.
    const Broken broken[] = {
        {"a-not-json.json", "{\"name\":", "it is not JSON"},
        {"b-not-icon.json", "{\"name\":\"b-not-icon\",\"frames\":[]}", ""},
        {"c-other.json", good, "it holds the icon \"good\""},
        {"d-huge.json", QByteArray(100 * 1024, ' '), "it is larger than 65536 bytes"},
        {"e bad name.json", good, "its name is not an icon's name"},
    };
    for (const Broken& b : broken)
        writeBytes(iconFile(b.file), b.bytes);
    writeBytes(iconFile("good.json"), good);
    // Does not match *.json, so it must not appear among the problems.
    writeBytes(iconFile("notes.txt"), "not an icon file");
    // Like folder.json it is left out of the listing, and opening it in the blocking way would
    // hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(iconFile("fifo.json")).constData(), 0600), 0);

    IconStore store(data());
    const auto& problems = store.load();
    EXPECT_EQ(store.icons().size(), 1u);
    EXPECT_EQ(store.icons().at("good"), solidIcon({1, 2, 3}));
    // Exactly the five of the table: folder.json, notes.txt and fifo.json are passed over without
    // a report.
    ASSERT_EQ(problems.size(), std::size(broken));
    for (std::size_t i = 0; i < std::size(broken); ++i) {
        EXPECT_EQ(problems[i].file, QStringLiteral("icons/") + QLatin1String(broken[i].file));
        if (!broken[i].reason.empty()) {
            EXPECT_EQ(problems[i].reason, broken[i].reason);
        } else {
            EXPECT_EQ(problems[i].reason.rfind("it is not an icon: ", 0), 0u) << problems[i].reason;
        }
        // Skipping must not delete: the person may still want to mend the file.
        EXPECT_TRUE(QFile::exists(iconFile(broken[i].file))) << broken[i].file;
    }
    // A broken file's name can be taken afresh, and the file is no longer a problem.
    EXPECT_TRUE(store.add({"a-not-json", solidIcon({4, 4, 4})}));
    // The list falls from five to four, and b-not-icon.json moves up to the front.
    EXPECT_EQ(store.problems().size(), std::size(broken) - 1);
    EXPECT_EQ(store.problems()[0].file, QStringLiteral("icons/b-not-icon.json"));
    IconStore again(data());
    // A fresh `load` finds the same four problems, so the broken file was really overwritten and
    // not just struck off the list.
    EXPECT_EQ(again.load().size(), std::size(broken) - 1);
    EXPECT_EQ(again.icons().size(), 2u);
}

TEST_F(IconStoreTest, AFailedSaveChangesNothing) {
    IconStore store(data());
    store.load();
    ASSERT_TRUE(store.add({"kept", solidIcon({1, 1, 1})}));
    // The file's bytes from before the failed save, to compare with afterwards.
    const QByteArray before = [&] {
        QFile f(iconFile("kept.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // Made after "kept" was added, so that signal is not counted below.
    QSignalSpy changed(&store, &IconStore::iconChanged);
    {
        // The disk refuses the write: the old file stays byte for byte.
        IconFileSizeLimit limit(64);
        // Four frames come to far more than 64 bytes of JSON, so the write stops short of the
        // total and `add` gives up before the rename.
        const auto replaced = store.add({"kept", solidIcon({2, 2, 2}, 4)});
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().kind, IconStoreError::Kind::NotSaved);
        EXPECT_EQ(replaced.error().sentence.rfind("Couldn't save the icon \"kept\": ", 0), 0u)
            << replaced.error().sentence;
        // A new name fails the same way; further down the map is checked for not having taken it.
        EXPECT_FALSE(store.add({"new", solidIcon({2, 2, 2}, 4)}));
    }
    QFile after(iconFile("kept.json"));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    // The map must agree with the untouched file, still showing the first picture.
    EXPECT_EQ(store.icons().at("kept"), solidIcon({1, 1, 1}));
    EXPECT_FALSE(store.icons().contains("new"));

    // A file that cannot be removed (a folder in its place) is kept, and said so.
    ASSERT_TRUE(store.add({"stuck", solidIcon({3, 3, 3})}));
    ASSERT_TRUE(QFile::remove(iconFile("stuck.json")));
    // The folder is given one inside it because an empty folder might be removed; one with content
    // cannot be removed by a plain file removal.
    ASSERT_TRUE(QDir().mkpath(iconFile("stuck.json") + QStringLiteral("/inside")));
    const auto removed = store.remove("stuck");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, IconStoreError::Kind::NotSaved);
    // The icon stays known, since its path could not be cleared.
    EXPECT_TRUE(store.icons().contains("stuck"));
    // Neither the failed saves nor the failed removal sent a signal.
    EXPECT_EQ(changed.count(), 1);  // only the add of "stuck"

    // No folder can be made where a file is in the way.
    QTemporaryDir other;
    writeBytes(other.filePath(QStringLiteral("icons")), "in the way");
    IconStore blocked(other.path());
    // A plain file named icons is no folder, so `load` ends early with no icons; the refusal comes
    // only when `add` needs the folder.
    blocked.load();
    const auto refused = blocked.add({"any", solidIcon({1, 1, 1})});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IconStoreError::Kind::NotSaved);
    // Only part of the sentence is compared, because it also holds the temporary path, which
    // changes from run to run.
    EXPECT_NE(refused.error().sentence.find("is not a folder"), std::string::npos);
    EXPECT_TRUE(blocked.icons().empty());
}

// ---- delivery on a real link

class IconDeliveryTest : public testing::CompanionFolderTest {};

// Picks the icon messages out of everything the device got, in order of arrival, so tests can
// compare whole sequences.
std::vector<WireMessage::Icon> iconsReceived(const testing::TestDevice& device) {
    std::vector<WireMessage::Icon> out;
    for (const WireMessage& m : device.received)
        if (const auto* icon = m.as<WireMessage::Icon>())
            out.push_back(*icon);
    return out;
}

TEST_F(IconDeliveryTest, EachDisplayGetsEachIconOncePerConnection) {
    auto c = start();
    IconStore store(dataDir());
    store.load();
    ASSERT_TRUE(store.add({"washer", solidIcon({1, 2, 3}, 2)}));
    IconDelivery delivery(store, c->link, c->admission);
    // Ties delivery to the greeting: each hello the companion accepts calls `sendTo`, which has to
    // know what the display already has.
    QObject::connect(&c->companion, &Companion::deviceGreeted, &delivery, &IconDelivery::sendTo);

    auto one = admittedDevice(*c, QStringLiteral("one"));
    // A hello, answered: the snapshot came, and with it whatever the hello sent.
    const auto hello = [](testing::TestDevice& device) {
        const auto snapshots = [&] {
            return std::count_if(
                device.received.begin(), device.received.end(),
                [](const WireMessage& m) { return m.as<WireMessage::Snapshot>(); });
        };
        // Counted before sending, so that on a second hello the snapshot of the first does not end
        // the wait too early.
        const auto before = snapshots();
        device.link->send(WireMessage{WireMessage::Hello{"one", "Desk one", 0}});
        ASSERT_TRUE(testing::waitUntil([&] { return snapshots() > before; }));
    };
    // Waits for at least the expected number, then compares the whole list. An extra or misplaced
    // icon already received therefore fails the comparison instead of being overlooked.
    const auto iconsAre = [](const testing::TestDevice& device,
                             const std::vector<WireMessage::Icon>& expected) {
        return testing::waitUntil(
                   [&] { return iconsReceived(device).size() >= expected.size(); }) &&
               iconsReceived(device) == expected;
    };
    // Hello: the icons after the snapshot; a second hello brings none again (what a later change
    // sends comes after anything a hello sent).
    hello(*one);
    EXPECT_TRUE(iconsAre(*one, {{"washer", solidIcon({1, 2, 3}, 2)}}));
    hello(*one);
    // Serves as a marker: had the second hello sent washer again, that copy would have arrived
    // before dryer and broken the expected sequence.
    ASSERT_TRUE(store.add({"dryer", solidIcon({4, 5, 6})}));
    EXPECT_TRUE(
        iconsAre(*one, {{"washer", solidIcon({1, 2, 3}, 2)}, {"dryer", solidIcon({4, 5, 6})}}));

    // A change goes at once; a removal too, to the display that had the icon.
    ASSERT_TRUE(store.add({"washer", solidIcon({7, 8, 9})}));
    ASSERT_TRUE(store.remove("dryer"));
    // The full history since connecting: two first deliveries, the new washer picture, and dryer
    // without a picture, which stands for its removal.
    EXPECT_TRUE(iconsAre(*one, {{"washer", solidIcon({1, 2, 3}, 2)},
                                {"dryer", solidIcon({4, 5, 6})},
                                {"washer", solidIcon({7, 8, 9})},
                                {"dryer", std::nullopt}}));

    // A display that connects anew is sent what there is now, once.
    ASSERT_EQ(c->link.connectedPeers().size(), 1);
    c->link.disconnect(c->link.connectedPeers().front());
    // Waits for the old connection to end and the new one to stand on both sides; a hello sent
    // sooner could go to the connection being closed.
    ASSERT_TRUE(testing::waitUntil([&] {
        return !one->endings.isEmpty() && one->connected() && c->link.connectedPeers().size() == 1;
    }));
    // Cleared so that the comparisons below see only what came over the new connection.
    one->received.clear();
    hello(*one);
    hello(*one);
    // Just the current washer picture: neither its older one nor the removed dryer is sent to a
    // display that starts afresh.
    EXPECT_TRUE(iconsAre(*one, {{"washer", solidIcon({7, 8, 9})}}));
    // The same trick as with dryer: the marker arrives after anything the second hello could have
    // sent, so exactly two icons show that it sent none.
    ASSERT_TRUE(store.add({"marker", solidIcon({1, 1, 1})}));
    EXPECT_TRUE(
        iconsAre(*one, {{"washer", solidIcon({7, 8, 9})}, {"marker", solidIcon({1, 1, 1})}}));
}

}  // namespace
}  // namespace velmora
