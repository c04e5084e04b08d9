// The built-in icons: one golden frame per icon in kit/compositor/golden/icons/<name>.png (the
// icon drawn at column 16, row 4 of an empty frame), written instead of compared with
// VELMORA_UPDATE_GOLDENS=1 as golden_test.cpp's are (look at every changed one before committing
// it; tools/icon_sheet draws them all enlarged). And the rules the table keeps: every name
// unique and valid, the names notices rely on present, every icon lighting a dot.

#include "kit/compositor/icons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "kit/compositor/compositor.h"
#include "kit/compositor/golden_testing.h"
#include "kit/model/board_json.h"

namespace velmora::compositor {
namespace {

using golden::checkGolden;
using golden::goldenDir;

constexpr int kIconColumn = 16;
constexpr int kIconRow = 4;

std::filesystem::path iconGoldenDir() {
    return goldenDir() / "icons";
}

Frame iconFrame(const IconImage& icon, std::int64_t elapsedMs = 0) {
    Frame frame;
    drawIcon(frame, kIconColumn, kIconRow, icon, elapsedMs);
    return frame;
}

int iconLitDots(const Frame& frame) {
    int n = 0;
    for (const RGB8& dot : frame.dots)
        n += dot == RGB8{} ? 0 : 1;
    return n;
}

// "12 dots differ; first at column 17, row 5".
class IconGolden : public ::testing::TestWithParam<std::string_view> {};

TEST_P(IconGolden, FrameMatchesStoredPng) {
    const std::string name(GetParam());
    const IconImage* icon = builtinIcon(name);
    ASSERT_NE(icon, nullptr);
    const Frame frame = iconFrame(*icon);
    checkGolden(frame, iconGoldenDir() / (name + ".png"), name, "icon_" + name + ".actual.png");
}

INSTANTIATE_TEST_SUITE_P(Builtin, IconGolden, ::testing::ValuesIn(builtinIconNames()),
                         [](const auto& info) {
                             std::string name(info.param);
                             for (char& c : name)
                                 if (c == '-' || c == '.')
                                     c = '_';
                             return name;
                         });

// Every file in the folder belongs to a built-in icon, so a renamed or dropped icon leaves
// nothing behind that nobody checks.
TEST(IconGoldenFolder, HoldsOnlyTheBuiltinIcons) {
    const auto dir = iconGoldenDir();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::set<std::string> names;
    for (std::string_view name : builtinIconNames())
        names.insert(std::string(name) + ".png");
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_TRUE(names.count(entry.path().filename().string())) << "stray " << entry.path();
}

TEST(BuiltinIcons, NamesAreUniqueValidAndLightADot) {
    std::set<std::string_view> seen;
    for (std::string_view name : builtinIconNames()) {
        EXPECT_TRUE(seen.insert(name).second) << "two icons named " << name;
        EXPECT_EQ(checkIconName(name), std::nullopt) << name;
        const IconImage* icon = builtinIcon(name);
        ASSERT_NE(icon, nullptr) << name;
        ASSERT_EQ(icon->frames.size(), 1u) << name;
        EXPECT_GT(iconLitDots(iconFrame(*icon)), 0) << name << " lights no dot";
    }
    // The names notices and cards are written with.
    for (std::string_view name :
         {"check",    "cross",   "warning", "info",        "bell",    "mail",  "chat",     "phone",
          "calendar", "clock",   "timer",   "music",       "play",    "pause", "mic",      "camera",
          "home",     "door",    "light",   "thermometer", "sun",     "cloud", "rain",     "snow",
          "wind",     "battery", "plug",    "wifi",        "cpu",     "disk",  "download", "upload",
          "build",    "bug",     "git",     "rocket",      "heart",   "star",  "coffee",   "food",
          "car",      "train",   "plane",   "cart",        "package", "money", "trophy",   "alert"})
        EXPECT_NE(builtinIcon(name), nullptr) << name;
    EXPECT_GE(builtinIconNames().size(), 48u);
    // No two icons are drawn alike.
    std::set<std::string> drawings;
    for (std::string_view name : builtinIconNames()) {
        const Frame frame = iconFrame(*builtinIcon(name));
        const auto bytes = frame.bytes();
        EXPECT_TRUE(drawings.insert(std::string(bytes.begin(), bytes.end())).second)
            << name << " is drawn like another icon";
    }
}

TEST(BuiltinIcons, NamesAreExact) {
    for (std::string_view name : {"", "Check", "check ", "chec", "checkk", "unknown"})
        EXPECT_EQ(builtinIcon(name), nullptr) << "\"" << name << "\"";
}

IconImage solid(RGB8 colour, int delayMs = 100) {
    IconImage::Still still;
    still.dots.fill(colour);
    still.delayMs = delayMs;
    return IconImage{{still}};
}

TEST(FindIcon, ThePersonsIconComesBeforeTheBuiltinOne) {
    IconShelf shelf;
    shelf.emplace("check", solid({1, 2, 3}));
    shelf.emplace("mine", solid({4, 5, 6}));
    EXPECT_EQ(findIcon("check", &shelf), &shelf.at("check"));
    EXPECT_EQ(findIcon("mine", &shelf), &shelf.at("mine"));
    EXPECT_EQ(findIcon("mail", &shelf), builtinIcon("mail"));
    EXPECT_EQ(findIcon("check", nullptr), builtinIcon("check"));
    EXPECT_EQ(findIcon("mine", nullptr), nullptr);
    EXPECT_EQ(findIcon("nothing", &shelf), nullptr);
}

TEST(DrawIcon, LeavesUndrawnDotsAndClipsAtTheEdges) {
    // A dot with no colour leaves what is below it.
    IconImage ring = solid({9, 9, 9});
    ring.frames[0].dots[0].reset();
    Frame below;
    below.dots.fill(RGB8{1, 1, 1});
    Frame frame = below;
    drawIcon(frame, 0, 0, ring, 0);
    EXPECT_EQ(frame.at(0, 0), (RGB8{1, 1, 1}));
    EXPECT_EQ(frame.at(1, 0), (RGB8{9, 9, 9}));
    EXPECT_EQ(frame.at(7, 7), (RGB8{9, 9, 9}));
    EXPECT_EQ(frame.at(8, 0), (RGB8{1, 1, 1}));

    // Over every edge: only what falls on the panel is drawn.
    struct Place {
        int column, row, lit;
    };
    for (const Place& p : {Place{-4, -4, 16}, Place{36, 12, 16}, Place{-8, 0, 0}, Place{40, 0, 0},
                           Place{0, 16, 0}, Place{-100000, 100000, 0}, Place{32, 8, 64}}) {
        Frame f;
        drawIcon(f, p.column, p.row, solid({9, 9, 9}), 0);
        EXPECT_EQ(iconLitDots(f), p.lit) << p.column << ", " << p.row;
    }
    // No frames: nothing drawn.
    Frame empty;
    drawIcon(empty, 0, 0, IconImage{}, 0);
    EXPECT_EQ(iconLitDots(empty), 0);
}

TEST(DrawIcon, AnAnimationShowsTheFrameOfTheMomentAndLoops) {
    IconImage blink;
    blink.frames = {solid({200, 0, 0}, 100).frames[0], solid({0, 200, 0}, 300).frames[0]};
    struct Moment {
        std::int64_t ms;
        RGB8 colour;
    };
    for (const Moment& m :
         {Moment{-50, {200, 0, 0}}, Moment{0, {200, 0, 0}}, Moment{99, {200, 0, 0}},
          Moment{100, {0, 200, 0}}, Moment{399, {0, 200, 0}}, Moment{400, {200, 0, 0}},
          Moment{4000 * 1000 + 150, {0, 200, 0}}}) {
        Frame f;
        drawIcon(f, 0, 0, blink, m.ms);
        EXPECT_EQ(f.at(3, 3), m.colour) << m.ms << " ms";
    }
}

}  // namespace
}  // namespace velmora::compositor
