// The built-in icons: one table, each icon eight rows of eight letters, each letter a colour of
// the small palette below ('.' is a dot left dark). docs/icons.md shows them all (made by
// tools/icon_sheet from this table) and kit/compositor/golden/icons/ holds one golden frame each.

#include "kit/compositor/icons.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kit/compositor/compositor.h"

namespace velmora::compositor {

namespace {

// Holds a table of icons drawn as text and turns it into images that can be looked up by name and
// drawn into a Frame. The compiler checks the table's shape first, so a malformed row stops the
// build. At run time the first lookup converts the whole table once into a static set, and later
// lookups search that set by name. A caller's own shelf, when given, is searched before the
// built-in set. Drawing picks the still for the elapsed time and sets just the dots that are
// present, leaving the rest of the frame as it was.
struct IconPaletteEntry {
    char letter;
    RGB8 colour;
};

// The icons' colours, by letter.
constexpr IconPaletteEntry kBuiltinPalette[] = {
    {'w', {240, 240, 240}},  // white
    {'s', {170, 176, 190}},  // silver
    {'k', {104, 108, 124}},  // grey
    {'r', {236, 44, 44}},    // red
    {'o', {255, 136, 24}},   // orange
    {'y', {255, 210, 0}},    // yellow
    {'g', {48, 200, 72}},    // green
    {'c', {72, 196, 255}},   // cyan
    {'b', {48, 96, 255}},    // blue
    {'v', {170, 96, 255}},   // violet
    {'p', {255, 96, 168}},   // pink
    {'n', {168, 96, 40}},    // brown
};

// The rows are views of string literals, so the table owns no text. An icon given fewer than eight
// rows still compiles as an aggregate, but its remaining rows are empty views, which
// iconTableIsWellFormed rejects by their size.
struct BuiltinIconRows {
    std::string_view name;
    std::array<std::string_view, kIconSide> rows;
};

// clang-format off
constexpr BuiltinIconRows kBuiltinIcons[] = {
    {"check", {
        "........",
        ".......g",
        "......gg",
        "g....gg.",
        "gg..gg..",
        ".gggg...",
        "..gg....",
        "........"}},
    {"cross", {
        "rr....rr",
        ".rr..rr.",
        "..rrrr..",
        "...rr...",
        "...rr...",
        "..rrrr..",
        ".rr..rr.",
        "rr....rr"}},
    {"warning", {
        "...yy...",
        "..yyyy..",
        "..y..y..",
        ".yy..yy.",
        ".yyyyyy.",
        "yyy..yyy",
        "yyyyyyyy",
        "........"}},
    {"info", {
        "..bbbb..",
        ".bbwwbb.",
        "bbbbbbbb",
        "bbwwwbbb",
        "bbbwwbbb",
        "bbbwwbbb",
        ".bwwwwb.",
        "..bbbb.."}},
    {"bell", {
        "...yy...",
        "..yyyy..",
        ".yyyyyy.",
        ".yyyyyy.",
        ".yyyyyy.",
        "yyyyyyyy",
        "........",
        "...oo..."}},
    {"mail", {
        "........",
        "wwwwwwww",
        "ww....ww",
        "w.w..w.w",
        "w..ww..w",
        "w......w",
        "wwwwwwww",
        "........"}},
    {"chat", {
        "........",
        ".cccccc.",
        "cccccccc",
        "c.cc.cc.",
        "cccccccc",
        ".cccccc.",
        ".cc.....",
        ".c......"}},
    {"phone", {
        ".gg.....",
        "ggg.....",
        "gg......",
        "gg......",
        ".gg.....",
        "..ggg.gg",
        "...ggggg",
        ".....gg."}},
    {"calendar", {
        ".w....w.",
        "rrrrrrrr",
        "rrrrrrrr",
        "wwwwwwww",
        "ww.ww.ww",
        "wwwwwwww",
        "ww.ww.ww",
        "wwwwwwww"}},
    {"clock", {
        "..wwww..",
        ".w....w.",
        "w..c...w",
        "w..c...w",
        "w..ccc.w",
        "w......w",
        ".w....w.",
        "..wwww.."}},
    {"timer", {
        "wwwwwwww",
        ".w....w.",
        "..wyyw..",
        "...ww...",
        "...ww...",
        "..w..w..",
        ".wyyyyw.",
        "wwwwwwww"}},
    {"music", {
        "...vvvvv",
        "...vvvvv",
        "...v...v",
        "...v...v",
        "...v...v",
        ".vvv.vvv",
        "vvv.vvv.",
        "........"}},
    {"play", {
        ".g......",
        ".ggg....",
        ".ggggg..",
        ".ggggggg",
        ".ggggggg",
        ".ggggg..",
        ".ggg....",
        ".g......"}},
    {"pause", {
        ".yy..yy.",
        ".yy..yy.",
        ".yy..yy.",
        ".yy..yy.",
        ".yy..yy.",
        ".yy..yy.",
        ".yy..yy.",
        ".yy..yy."}},
    {"mic", {
        "..rrrr..",
        "..rrrr..",
        "..rrrr..",
        "w.rrrr.w",
        "w..rr..w",
        ".wwwwww.",
        "...ww...",
        "..wwww.."}},
    {"camera", {
        "........",
        "..sss...",
        "ssssssss",
        "sss..sss",
        "ss.bb.ss",
        "ss.bb.ss",
        "sss..sss",
        "ssssssss"}},
    {"home", {
        "...rr...",
        "..rrrr..",
        ".rrrrrr.",
        "rrrrrrrr",
        ".wwwwww.",
        ".wwnnww.",
        ".wwnnww.",
        ".wwnnww."}},
    {"door", {
        ".wwwwww.",
        ".wnnnnw.",
        ".wnnnnw.",
        ".wnnnnw.",
        ".wnnnyw.",
        ".wnnnnw.",
        ".wnnnnw.",
        ".wnnnnw."}},
    {"light", {
        "..yyyy..",
        ".yyyyyy.",
        ".yyyyyy.",
        ".yyyyyy.",
        "..yyyy..",
        "..ssss..",
        "..ssss..",
        "...ss..."}},
    {"thermometer", {
        "...ww...",
        "..w..w..",
        "..w..w..",
        "..wrrw..",
        "..wrrw..",
        ".wrrrrw.",
        ".wrrrrw.",
        "..wwww.."}},
    {"sun", {
        "...yy...",
        ".y....y.",
        "..yyyy..",
        "y.yyyy.y",
        "y.yyyy.y",
        "..yyyy..",
        ".y....y.",
        "...yy..."}},
    {"cloud", {
        "........",
        "...ww...",
        "..wwww..",
        ".wwwwwww",
        "wwwwwwww",
        "wwwwwwww",
        ".wwwwww.",
        "........"}},
    {"rain", {
        "...ss...",
        ".ssssss.",
        "ssssssss",
        ".ssssss.",
        "........",
        ".b..b..b",
        "b..b..b.",
        "........"}},
    {"snow", {
        "c..c..c.",
        ".c.c.c..",
        "..ccc...",
        "ccccccc.",
        "..ccc...",
        ".c.c.c..",
        "c..c..c.",
        "........"}},
    {"wind", {
        "....cc..",
        "......c.",
        "cccccc..",
        "........",
        "ccccccc.",
        ".......c",
        ".....cc.",
        "........"}},
    {"battery", {
        "........",
        "wwwwwww.",
        "wgggg.w.",
        "wgggg.ww",
        "wgggg.ww",
        "wgggg.w.",
        "wwwwwww.",
        "........"}},
    {"plug", {
        "..s..s..",
        "..s..s..",
        ".wwwwww.",
        ".wwwwww.",
        ".wwwwww.",
        "..wwww..",
        "...ww...",
        "...ww..."}},
    {"wifi", {
        "........",
        ".cccccc.",
        "c......c",
        "..cccc..",
        ".c....c.",
        "...cc...",
        "...cc...",
        "........"}},
    {"cpu", {
        "..s..s..",
        ".kkkkkk.",
        "skkkkkks",
        ".kkwwkk.",
        ".kkwwkk.",
        "skkkkkks",
        ".kkkkkk.",
        "..s..s.."}},
    {"disk", {
        "bbssssb.",
        "bbs.ssbb",
        "bbssssbb",
        "bbbbbbbb",
        "bwwwwwwb",
        "bwwwwwwb",
        "bwwwwwwb",
        "bbbbbbbb"}},
    {"download", {
        "...cc...",
        "...cc...",
        "...cc...",
        ".cccccc.",
        "..cccc..",
        "...cc...",
        "w......w",
        "wwwwwwww"}},
    {"upload", {
        "...cc...",
        "..cccc..",
        ".cccccc.",
        "...cc...",
        "...cc...",
        "...cc...",
        "w......w",
        "wwwwwwww"}},
    {"build", {
        ".ss..ss.",
        ".ss..ss.",
        ".ssssss.",
        "..ssss..",
        "...ss...",
        "...ss...",
        "..ssss..",
        "..s..s.."}},
    {"bug", {
        ".w....w.",
        "..w..w..",
        "..gggg..",
        "wggggggw",
        ".gggggg.",
        "wggggggw",
        ".gggggg.",
        "w.gggg.w"}},
    {"git", {
        "oo...oo.",
        "oo...oo.",
        ".o....o.",
        ".o...o..",
        ".o..o...",
        ".ooo....",
        "oo......",
        "oo......"}},
    {"rocket", {
        "...ww...",
        "..wwww..",
        "..wbbw..",
        "..wwww..",
        ".rwwwwr.",
        "rrwwwwrr",
        "r..oo..r",
        "...yy..."}},
    {"heart", {
        "........",
        ".rr..rr.",
        "rrrrrrrr",
        "rrrrrrrr",
        ".rrrrrr.",
        "..rrrr..",
        "...rr...",
        "........"}},
    {"star", {
        "...yy...",
        "...yy...",
        "yyyyyyyy",
        ".yyyyyy.",
        "..yyyy..",
        ".yyyyyy.",
        ".yy..yy.",
        "y......y"}},
    {"coffee", {
        ".s..s...",
        "..s..s..",
        "wwwwww..",
        "wnnnnwww",
        "wnnnnw.w",
        "wnnnnwww",
        ".wwww...",
        "........"}},
    {"food", {
        "..oooo..",
        ".oooooo.",
        "oooooooo",
        "gggggggg",
        "nnnnnnnn",
        "nnnnnnnn",
        "oooooooo",
        ".oooooo."}},
    {"car", {
        "........",
        "..rrrr..",
        ".rcrrcr.",
        "rrrrrrrr",
        "rrrrrrrr",
        ".ww..ww.",
        ".ww..ww.",
        "........"}},
    {"train", {
        "..bbbb..",
        ".bbbbbb.",
        ".bccccb.",
        ".bccccb.",
        ".bbbbbb.",
        ".bybbyb.",
        ".bbbbbb.",
        ".b....b."}},
    {"plane", {
        "...ww...",
        "...ww...",
        "..wwww..",
        ".wwwwww.",
        "wwwwwwww",
        "...ww...",
        "..wwww..",
        "........"}},
    {"cart", {
        "ww......",
        ".w......",
        ".wwwwwww",
        ".wwwwww.",
        "..wwwww.",
        "..w.....",
        "..wwwwww",
        "...w..w."}},
    {"package", {
        "........",
        "oooooooo",
        "oooyyooo",
        "nnnyynnn",
        "nnnnnnnn",
        "nnnnnnnn",
        "nnnnnnnn",
        "........"}},
    {"money", {
        "...gg...",
        ".gggggg.",
        "gg.gg...",
        ".ggggg..",
        "..ggggg.",
        "...gg.gg",
        ".gggggg.",
        "...gg..."}},
    {"trophy", {
        ".yyyyyy.",
        "yyyyyyyy",
        "y.yyyy.y",
        ".yyyyyy.",
        "..yyyy..",
        "...yy...",
        "..oooo..",
        ".oooooo."}},
    {"alert", {
        "..rrrr..",
        ".rrwwrr.",
        "rrrwwrrr",
        "rrrwwrrr",
        "rrrwwrrr",
        "rrrrrrrr",
        ".rrwwrr.",
        "..rrrr.."}},
};
// clang-format on

constexpr std::size_t kBuiltinIconCount = std::size(kBuiltinIcons);

// Has to be constexpr because the static_assert below reaches it through iconTableIsWellFormed.
// '.' has no palette entry and gives false here, so the caller tests for it first.
constexpr bool isIconLetter(char c) {
    for (const IconPaletteEntry& entry : kBuiltinPalette)
        if (entry.letter == c)
            return true;
    return false;
}

// Every row is eight letters of the palette (or '.'), and every icon lights a dot.
constexpr bool iconTableIsWellFormed() {
    for (const BuiltinIconRows& icon : kBuiltinIcons) {
        // Reset for each icon, so one icon's lit dots can't make up for another that is blank.
        bool lit = false;
        for (std::string_view row : icon.rows) {
            // builtinSet indexes the rows with operator[], which has no bounds check, so this size
            // test is what keeps those reads inside the literal. A row typed with seven letters
            // fails here.
            if (row.size() != kIconSide)
                return false;
            for (char c : row) {
                // A letter missing from the palette would otherwise reach iconColourOf and come
                // out as its fallback colour. A new letter therefore needs its palette entry
                // before an icon can use it.
                if (c != '.' && !isIconLetter(c))
                    return false;
                lit = lit || c != '.';
            }
        }
        // Tested after all rows of the icon are read, so blank rows are fine, as at the top of
        // "mail", as long as some other row has a letter.
        if (!lit)
            return false;
    }
    return true;
}
// Runs at compile time, so code further down can rely on the table's shape without testing it
// again. Names are not part of the check.
static_assert(iconTableIsWellFormed(),
              "an icon row is not eight palette letters, or lights nothing");

// Linear search of the palette; for instance 'g' gives {48, 200, 72}. It is called just while the
// set is being built, so drawing never pays for it.
RGB8 iconColourOf(char letter) {
    for (const IconPaletteEntry& entry : kBuiltinPalette)
        if (entry.letter == letter)
            return entry.colour;
    // Not reached for letters from the table, since the static_assert has matched each of them to
    // a palette entry. The return gives other input a value-initialised colour.
    return {};
}

// Two parallel lists in table order: names[i] belongs to images[i]. Both must be filled in the
// same loop, because lookups carry an index from one to the other.
struct BuiltinSet {
    std::array<std::string_view, kBuiltinIconCount> names{};
    std::vector<IconImage> images;
};

// Converts the table on the first call and returns the same object afterwards. The language makes
// this initialisation of a local static safe when several threads call at once. As the set is
// const and never rebuilt, pointers and spans into it stay good until statics are destroyed at
// exit.
const BuiltinSet& builtinSet() {
    static const BuiltinSet set = [] {
        BuiltinSet s;
        s.images.reserve(kBuiltinIconCount);
        for (std::size_t i = 0; i < kBuiltinIconCount; ++i) {
            s.names[i] = kBuiltinIcons[i].name;
            IconImage::Still still;
            for (int row = 0; row < kIconSide; ++row) {
                for (int column = 0; column < kIconSide; ++column) {
                    const char c =
                        kBuiltinIcons[i]
                            .rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
                    // Dots are stored row by row. In "check", row 1 has its 'g' at column 7, so it
                    // goes to index 1 * 8 + 7 = 15. A '.' leaves its entry unset, which drawIcon
                    // later reads as nothing to draw.
                    if (c != '.')
                        still.dots[static_cast<std::size_t>(row * kIconSide + column)] =
                            iconColourOf(c);
                }
            }
            // A built-in icon has a single still. Wrapping it as an IconImage lets drawIcon treat
            // it just like an icon from a caller's shelf.
            s.images.push_back(IconImage{{still}});
        }
        return s;
    }();
    return set;
}

}  // namespace

// Needs an exact match, including case, and gives null for an unknown name. The pointer refers to
// the static set, so the caller must not delete it.
const IconImage* builtinIcon(std::string_view name) {
    const BuiltinSet& set = builtinSet();
    // The first match wins, so a second table entry with the same name would never be found.
    for (std::size_t i = 0; i < kBuiltinIconCount; ++i)
        if (set.names[i] == name)
            return &set.images[i];
    return nullptr;
}

// The span views the array in the static set, so it outlives the call, and its order is that of
// the table.
std::span<const std::string_view> builtinIconNames() {
    return builtinSet().names;
}

// A null shelf means built-in icons only. A pointer to a shelf icon is owned by that shelf, so it
// must not be used after the shelf or that entry is gone.
const IconImage* findIcon(std::string_view name, const IconShelf* own) {
    if (own) {
        // Searching the shelf first lets a caller's icon replace a built-in one of the same name:
        // a shelf entry called "bell" hides the bell in the table.
        if (auto found = own->find(name); found != own->end())
            return &found->second;
    }
    return builtinIcon(name);
}

// column and row place the icon's top left dot. With column 10 and row 4, the dot at x 7, y 1
// lands on column 17, row 5. Positions go to Frame::set as computed, without clipping here.
void drawIcon(Frame& frame, int column, int row, const IconImage& icon, std::int64_t elapsedMs) {
    // An icon without stills has nothing to choose from, so this returns before at() is called and
    // the frame stays untouched.
    if (icon.frames.empty())
        return;
    const IconImage::Still& still = icon.at(elapsedMs);
    for (int y = 0; y < kIconSide; ++y) {
        for (int x = 0; x < kIconSide; ++x) {
            // The test asks whether the dot is present, not what colour it has, so a dot stored as
            // black is still drawn over the frame, while an absent one lets the background show
            // through.
            if (const auto& dot = still.dots[static_cast<std::size_t>(y * kIconSide + x)])
                frame.set(column + x, row + y, *dot);
        }
    }
}

}  // namespace velmora::compositor
