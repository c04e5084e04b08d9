/*
 * Turns UTF-8 text and icon identifiers into lit dots on a Frame. Text passes through foldText,
 * which reduces it to a bounded run of glyph codes; the measuring and drawing functions then use
 * those codes as indexes into one of two font tables. Measuring and drawing step through a run in
 * the same way, so a width from runWidth matches what drawRun covers. Fonts and icons are
 * constants parsed at compile time from dot patterns, so there is no set-up call and no shared
 * state that changes. Glyphs and icons meet in drawBitmap, where dots reach the frame.
 */
#include "kit/compositor/dot_font.h"

#include <utf8proc.h>

namespace velmora::compositor {

namespace {

// A glyph or icon as text: rows separated by spaces, '#' for a lit dot, '.' for an unlit one.
struct Pattern {
    char code;
    const char* rows;
};

// The packed form of a pattern, one byte per row, which limits a shape to eight columns and eight
// rows. A default Bitmap has zero width and height and draws nothing.
struct Bitmap {
    std::uint8_t width = 0;
    std::uint8_t height = 0;
    std::array<std::uint8_t, 8> rows{};  // bit (width - 1 - column) of rows[row]
};

// Packs a pattern's text into row bytes. For example "..# .#. #.." gives rows 1, 2 and 4 with
// width 3 and height 3. The rows of a pattern must be equally long, because one width serves them
// all.
constexpr Bitmap parse(const char* text) {
    Bitmap b;
    int row = 0;
    int column = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') {
            // Overwritten at each row end, so the width that remains is that of the last row.
            b.width = static_cast<std::uint8_t>(column);
            ++row;
            column = 0;
            continue;
        }
        // Shifting left before adding the new dot leaves the leftmost column in the highest used
        // bit: "#..#" becomes 1, 2, 4, then 9.
        b.rows[static_cast<std::size_t>(row)] = static_cast<std::uint8_t>(
            (b.rows[static_cast<std::size_t>(row)] << 1) | (*p == '#' ? 1 : 0));
        ++column;
    }
    b.width = static_cast<std::uint8_t>(column);
    // Spaces separate rows and none follows the last one, so the row count is one more than the
    // number of spaces.
    b.height = static_cast<std::uint8_t>(row + 1);
    return b;
}

// The large font: 7 rows; letters and digits 5 dots wide, narrower punctuation.
constexpr Pattern kLargePatterns[] = {
    {' ', "... ... ... ... ... ... ..."},
    {'!', "# # # # # . #"},
    {'"', "#.# #.# ... ... ... ... ..."},
    {'#', ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#."},
    {'$', "..#.. .#### #.#.. .###. ..#.# ####. ..#.."},
    {'%', "##... ##..# ...#. ..#.. .#... #..## ...##"},
    {'&', ".##.. #..#. #.#.. .#... #.#.# #..#. .##.#"},
    {'\'', "# # . . . . ."},
    {'(', "..# .#. #.. #.. #.. .#. ..#"},
    {')', "#.. .#. ..# ..# ..# .#. #.."},
    {'*', "..... ..#.. #.#.# .###. #.#.# ..#.. ....."},
    {'+', "..... ..#.. ..#.. ##### ..#.. ..#.. ....."},
    {',', ".. .. .. .. .. .# #."},
    {'-', ".... .... .... #### .... .... ...."},
    {'.', ". . . . . . #"},
    {'/', "....# ...#. ...#. ..#.. .#... .#... #...."},
    {'0', ".###. #...# #...# #...# #...# #...# .###."},
    {'1', "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###."},
    {'2', ".###. #...# ....# ...#. ..#.. .#... #####"},
    {'3', "##### ...#. ..#.. ...#. ....# #...# .###."},
    {'4', "...#. ..##. .#.#. #..#. ##### ...#. ...#."},
    {'5', "##### #.... ####. ....# ....# #...# .###."},
    {'6', "..##. .#... #.... ####. #...# #...# .###."},
    {'7', "##### ....# ...#. ..#.. .#... .#... .#..."},
    {'8', ".###. #...# #...# .###. #...# #...# .###."},
    {'9', ".###. #...# #...# .#### ....# ...#. .##.."},
    {':', ". . # . # . ."},
    {';', ".. .. .# .. .# .# #."},
    {'<', "...# ..#. .#.. #... .#.. ..#. ...#"},
    {'=', "..... ..... ##### ..... ##### ..... ....."},
    {'>', "#... .#.. ..#. ...# ..#. .#.. #..."},
    {'?', ".###. #...# ....# ...#. ..#.. ..... ..#.."},
    {'@', ".###. #...# #.### #.#.# #.### #.... .###."},
    {'A', ".###. #...# #...# ##### #...# #...# #...#"},
    {'B', "####. #...# #...# ####. #...# #...# ####."},
    {'C', ".###. #...# #.... #.... #.... #...# .###."},
    {'D', "###.. #..#. #...# #...# #...# #..#. ###.."},
    {'E', "##### #.... #.... ####. #.... #.... #####"},
    {'F', "##### #.... #.... ####. #.... #.... #...."},
    {'G', ".###. #...# #.... #.### #...# #...# .####"},
    {'H', "#...# #...# #...# ##### #...# #...# #...#"},
    {'I', "### .#. .#. .#. .#. .#. ###"},
    {'J', "..### ...#. ...#. ...#. ...#. #..#. .##.."},
    {'K', "#...# #..#. #.#.. ##... #.#.. #..#. #...#"},
    {'L', "#.... #.... #.... #.... #.... #.... #####"},
    {'M', "#...# ##.## #.#.# #.#.# #...# #...# #...#"},
    {'N', "#...# #...# ##..# #.#.# #..## #...# #...#"},
    {'O', ".###. #...# #...# #...# #...# #...# .###."},
    {'P', "####. #...# #...# ####. #.... #.... #...."},
    {'Q', ".###. #...# #...# #...# #.#.# #..#. .##.#"},
    {'R', "####. #...# #...# ####. #.#.. #..#. #...#"},
    {'S', ".#### #.... #.... .###. ....# ....# ####."},
    {'T', "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.."},
    {'U', "#...# #...# #...# #...# #...# #...# .###."},
    {'V', "#...# #...# #...# #...# #...# .#.#. ..#.."},
    {'W', "#...# #...# #...# #.#.# #.#.# #.#.# .#.#."},
    {'X', "#...# #...# .#.#. ..#.. .#.#. #...# #...#"},
    {'Y', "#...# #...# #...# .#.#. ..#.. ..#.. ..#.."},
    {'Z', "##### ....# ...#. ..#.. .#... #.... #####"},
    {'[', "### #.. #.. #.. #.. #.. ###"},
    {'\\', "#.... .#... .#... ..#.. ...#. ...#. ....#"},
    {']', "### ..# ..# ..# ..# ..# ###"},
    {'^', "..#.. .#.#. #...# ..... ..... ..... ....."},
    {'_', "..... ..... ..... ..... ..... ..... #####"},
    {'`', "#. .# .. .. .. .. .."},
    {'{', ".## .#. .#. #.. .#. .#. .##"},
    {'|', "# # # # # # #"},
    {'}', "##. .#. .#. ..# .#. .#. ##."},
    {'~', "..... ..... .#... #.#.# ...#. ..... ....."},
    {static_cast<char>(kBoxGlyph), ".... .... #### #..# #..# #..# ####"},
};

// The small font: 5 rows; letters and digits 3 dots wide.
constexpr Pattern kSmallPatterns[] = {
    {' ', ".. .. .. .. .."},
    {'!', "# # # . #"},
    {'"', "#.# #.# ... ... ..."},
    {'#', "#.# ### #.# ### #.#"},
    {'$', ".## ##. .#. .## ##."},
    {'%', "#.# ..# .#. #.. #.#"},
    {'&', ".#. #.# .#. #.# .##"},
    {'\'', "# # . . ."},
    {'(', ".# #. #. #. .#"},
    {')', "#. .# .# .# #."},
    {'*', "#.# .#. #.# ... ..."},
    {'+', "... .#. ### .#. ..."},
    {',', ".. .. .. .# #."},
    {'-', "... ... ### ... ..."},
    {'.', ". . . . #"},
    {'/', "..# ..# .#. #.. #.."},
    {'0', "### #.# #.# #.# ###"},
    {'1', ".#. ##. .#. .#. ###"},
    {'2', "##. ..# .#. #.. ###"},
    {'3', "##. ..# .#. ..# ##."},
    {'4', "#.# #.# ### ..# ..#"},
    {'5', "### #.. ##. ..# ##."},
    {'6', ".## #.. ### #.# ###"},
    {'7', "### ..# .#. .#. .#."},
    {'8', "### #.# ### #.# ###"},
    {'9', "### #.# ### ..# ##."},
    {':', ". # . # ."},
    {';', ".. .# .. .# #."},
    {'<', "..# .#. #.. .#. ..#"},
    {'=', "... ### ... ### ..."},
    {'>', "#.. .#. ..# .#. #.."},
    {'?', "##. ..# .#. ... .#."},
    {'@', ".#. #.# #.# #.. .##"},
    {'A', ".#. #.# ### #.# #.#"},
    {'B', "##. #.# ##. #.# ##."},
    {'C', ".## #.. #.. #.. .##"},
    {'D', "##. #.# #.# #.# ##."},
    {'E', "### #.. ##. #.. ###"},
    {'F', "### #.. ##. #.. #.."},
    {'G', ".## #.. #.# #.# .##"},
    {'H', "#.# #.# ### #.# #.#"},
    {'I', "### .#. .#. .#. ###"},
    {'J', "..# ..# ..# #.# .#."},
    {'K', "#.# #.# ##. #.# #.#"},
    {'L', "#.. #.. #.. #.. ###"},
    {'M', "#.# ### ### #.# #.#"},
    {'N', "##. #.# #.# #.# #.#"},
    {'O', ".#. #.# #.# #.# .#."},
    {'P', "##. #.# ##. #.. #.."},
    {'Q', ".#. #.# #.# ##. .##"},
    {'R', "##. #.# ##. #.# #.#"},
    {'S', ".## #.. .#. ..# ##."},
    {'T', "### .#. .#. .#. .#."},
    {'U', "#.# #.# #.# #.# ###"},
    {'V', "#.# #.# #.# #.# .#."},
    {'W', "#.# #.# ### ### #.#"},
    {'X', "#.# #.# .#. #.# #.#"},
    {'Y', "#.# #.# .#. .#. .#."},
    {'Z', "### ..# .#. #.. ###"},
    {'[', "## #. #. #. ##"},
    {'\\', "#.. #.. .#. ..# ..#"},
    {']', "## .# .# .# ##"},
    {'^', ".#. #.# ... ... ..."},
    {'_', "... ... ... ... ###"},
    {'`', "#. .# .. .. .."},
    {'{', ".## .#. #.. .#. .##"},
    {'|', "# # # # #"},
    {'}', "##. .#. ..# .#. ##."},
    {'~', "... .## ##. ... ..."},
    {static_cast<char>(kBoxGlyph), "... ### #.# ### ..."},
};

// Bitmaps indexed directly by glyph code, which keeps lookup free of searching. Codes must stay
// below 128.
struct Font {
    std::array<Bitmap, 128> glyphs{};
};

// Fills a font from its pattern list, whose order does not matter since the code gives the slot.
// The patterns must be parsed before the two loops that follow, because those copy finished
// upper-case and space bitmaps.
template <std::size_t N>
constexpr Font buildFont(const Pattern (&patterns)[N]) {
    Font font;
    for (const Pattern& p : patterns)
        font.glyphs[static_cast<std::uint8_t>(p.code)] = parse(p.rows);
    // Lower-case codes never reach the fonts (text is folded first), but give them the
    // upper-case shapes so that no code draws nothing.
    for (int c = 'a'; c <= 'z'; ++c)
        font.glyphs[static_cast<std::size_t>(c)] = font.glyphs[static_cast<std::size_t>(c - 32)];
    // Control codes get the space's bitmap, so a stray one still advances by a blank of normal
    // width, 3 dots in the large font and 2 in the small.
    for (int c = 0; c < 32; ++c)
        font.glyphs[static_cast<std::size_t>(c)] = font.glyphs[' '];
    return font;
}

// Being constexpr, both fonts are built by the compiler, and a pattern with more than eight rows
// fails to compile because it would index past Bitmap::rows.
constexpr Font kLarge = buildFont(kLargePatterns);
constexpr Font kSmall = buildFont(kSmallPatterns);

// Returns a reference to a constant with static lifetime, so callers may hold on to it without
// copying the table.
const Font& fontOf(FontSize size) {
    return size == FontSize::Large ? kLarge : kSmall;
}

// Indexed by the numeric value of Icon in iconSize and drawIcon, so the order here must follow the
// enumerators. Sizes differ: the pause is 5 by 7, the offline cross 3 by 3.
constexpr Bitmap kIcons[] = {
    // Sun: a disc with eight rays.
    parse("...#... .#...#. ..###.. #.###.# ..###.. .#...#. ...#..."),
    // Moon: a crescent opening to the right.
    parse("...###. .###... ###.... ###.... ###.... .###... ...###."),
    // Microphone: the head, its holder and the stand.
    parse("..###.. ..###.. #.###.# .#...#. ..###.. ...#... ..###.."),
    // Pause: two bars.
    parse("##.## ##.## ##.## ##.## ##.## ##.## ##.##"),
    // Offline: a small cross.
    parse("#.# .#. #.#"),
    // Check.
    parse("....# ...#. #.#.. .#... ....."),
    // Cross.
    parse("#.....# .#...#. ..#.#.. ...#... ..#.#.. .#...#. #.....#"),
};

// Draws with the top left corner at (x, y), which may be negative. Unlit dots are not written, so
// whatever is already in the frame shows through them.
void drawBitmap(Frame& frame, const Bitmap& b, int x, int y, RGB8 colour) {
    // Rejects just bitmaps that lie wholly outside. One that is partly visible goes on, and
    // Frame::set is then also called with coordinates outside the grid for its hidden dots.
    if (x >= kColumns || y >= kRows || x + b.width <= 0 || y + b.height <= 0)
        return;
    for (int row = 0; row < b.height; ++row) {
        const std::uint8_t bits = b.rows[static_cast<std::size_t>(row)];
        if (bits == 0)
            continue;
        for (int column = 0; column < b.width; ++column) {
            // Column 0 is the highest used bit: for width 5 the mask starts at 16 and ends at 1,
            // so a row of 17 lights the two outer columns.
            if (bits & (1u << (b.width - 1 - column)))
                frame.set(x + column, y + row, colour);
        }
    }
}

// Glyph codes for ASCII: printable characters as they are, lower case raised, control
// characters as white space (0).
constexpr std::array<std::uint8_t, 128> kAsciiGlyphs = [] {
    // Control characters are stored as the code of ' ', so foldText treats tabs and line breaks as
    // spaces and collapses them with their neighbours. An 'a' (97) becomes 'A' (65).
    std::array<std::uint8_t, 128> t{};
    for (int c = 32; c < 127; ++c)
        t[static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    t[127] = ' ';
    for (int c = 0; c < 32; ++c)
        t[static_cast<std::size_t>(c)] = ' ';
    return t;
}();

// Letters and signs that have no decomposition to a base letter but an obvious plain form.
// Up to three glyph codes; an empty entry is not listed.
struct Special {
    // Both cases of a letter need their own entry, since the lookup compares exact code points.
    std::int32_t codepoint;
    // At most three characters, because foldCodepoint copies them unchecked into a buffer of
    // three. They must be upper case already, as they bypass kAsciiGlyphs.
    const char* glyphs;
};
constexpr Special kSpecials[] = {
    {0x00C6, "AE"}, {0x00E6, "AE"}, {0x00D0, "D"},  {0x00F0, "D"},  {0x00D7, "X"},   {0x00D8, "O"},
    {0x00F8, "O"},  {0x00DE, "TH"}, {0x00FE, "TH"}, {0x00DF, "SS"}, {0x0110, "D"},   {0x0111, "D"},
    {0x0126, "H"},  {0x0127, "H"},  {0x0131, "I"},  {0x0141, "L"},  {0x0142, "L"},   {0x0152, "OE"},
    {0x0153, "OE"}, {0x0166, "T"},  {0x0167, "T"},  {0x00AB, "<<"}, {0x00BB, ">>"},  {0x00B7, "."},
    {0x00BF, "?"},  {0x00A1, "!"},  {0x00B0, "*"},  {0x2010, "-"},  {0x2011, "-"},   {0x2012, "-"},
    {0x2013, "-"},  {0x2014, "-"},  {0x2015, "-"},  {0x2212, "-"},  {0x2018, "'"},   {0x2019, "'"},
    {0x201A, ","},  {0x201B, "'"},  {0x2032, "'"},  {0x201C, "\""}, {0x201D, "\""},  {0x201E, "\""},
    {0x2033, "\""}, {0x2022, "*"},  {0x2039, "<"},  {0x203A, ">"},  {0x2026, "..."}, {0x20AC, "E"},
    {0x00A3, "L"},
};

// Linear search of the short table; nullptr means that the code point has no entry. The result
// points to a string literal and stays valid.
const char* special(std::int32_t cp) {
    for (const Special& s : kSpecials) {
        if (s.codepoint == cp)
            return s.glyphs;
    }
    return nullptr;
}

// Decides by Unicode general category: the three kinds of combining mark and format characters
// such as the zero-width joiner.
bool isZeroWidth(std::int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
            return true;
        default:
            return false;
    }
}

// Covers the no-break space, line and paragraph separators, and control characters. Those above
// ASCII, such as U+0085, come here because kAsciiGlyphs handles the rest.
bool isSpace(std::int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_CC:
            return true;
        default:
            return false;
    }
}

// The glyph codes of one code point beyond ASCII: up to three, written to `out`; 0 entries for
// a character that takes no room (a combining mark, a format character). A space is ' '.
int foldCodepoint(std::int32_t cp, std::uint8_t* out) {
    // The table comes before decomposition so that its choice wins: U+2033 yields one double quote
    // here, whereas its decomposition is two U+2032, which would yield two apostrophes.
    if (const char* s = special(cp)) {
        int n = 0;
        for (; s[n] != '\0'; ++n)
            out[n] = static_cast<std::uint8_t>(s[n]);
        return n;
    }
    // Must precede decomposition: a lone combining accent decomposes to itself and would end up as
    // a box. The same holds for a space such as U+2028 in the next test.
    if (isZeroWidth(cp))
        return 0;
    if (isSpace(cp)) {
        out[0] = ' ';
        return 1;
    }
    // Canonical and compatibility decomposition: "É" is E and a combining accent, a full-width
    // "Ａ" is A, "ﬁ" is f and i. The marks are dropped; anything that is not then plain ASCII
    // (or one of the special letters) makes the whole character a box.
    utf8proc_int32_t parts[8];
    // The decomposition call takes this pointer; the value is not used afterwards.
    int boundclass = 0;
    const utf8proc_ssize_t count = utf8proc_decompose_char(
        cp, parts, 8, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
        &boundclass);
    // Counts the codes written, and becomes -1 once the character has to be shown as a box.
    int n = 0;
    // utf8proc returns the length needed, which can exceed the buffer, or a negative error. Both
    // cases give a box.
    if (count > 0 && count <= 8) {
        for (utf8proc_ssize_t i = 0; i < count; ++i) {
            const std::int32_t p = parts[i];
            if (p > 0 && p < 128) {
                // Longer expansions keep their first three characters: U+33C2, which decomposes to
                // "a.m.", becomes "A.M".
                if (n == 3)
                    break;
                out[n++] = kAsciiGlyphs[static_cast<std::size_t>(p)];
            } else if (p == cp) {
                n = -1;  // no decomposition at all
                break;
            } else if (const char* s2 = special(p); s2 && s2[1] == '\0' && n < 3) {
                out[n++] = static_cast<std::uint8_t>(s2[0]);
            } else if (!isZeroWidth(p)) {
                n = -1;
                break;
            }
        }
    } else {
        n = -1;
    }
    if (n < 0) {
        out[0] = kBoxGlyph;
        return 1;
    }
    return n;
}

}  // namespace

// Folds text to upper-case glyph codes with single spaces between words. "  Hé  llo " becomes "HE
// LLO": leading spaces are dropped, the accent vanishes, the double space shrinks to one, and the
// trailing one is removed at the end. Empty input gives an empty run.
GlyphRun foldText(std::string_view utf8) {
    GlyphRun run;
    // Unsigned bytes are needed because plain char may be signed, and bytes from 0x80 up would
    // then compare as negative and pass the ASCII test.
    const auto* data = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t i = 0;
    bool lastWasSpace = true;  // no space at the start
    // Appends a glyph unless it is a space after a space. It does not check for room, so callers
    // must make sure that count is below kMaxGlyphs.
    auto push = [&](std::uint8_t g) {
        if (g == ' ') {
            if (lastWasSpace)
                return;
            lastWasSpace = true;
        } else {
            lastWasSpace = false;
        }
        run.glyphs[static_cast<std::size_t>(run.count++)] = g;
    };
    // Bytes that show nothing (marks, runs of spaces) are bounded too: at most eight bytes per
    // glyph kept are read.
    constexpr std::size_t kMaxBytes = GlyphRun::kMaxGlyphs * 8;
    while (i < size && i < kMaxBytes && run.count < GlyphRun::kMaxGlyphs) {
        const unsigned char c = data[i];
        if (c < 0x80) {
            push(kAsciiGlyphs[c]);
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        // The remaining length is passed so that a sequence cut off at the end of the view is
        // reported as an error instead of being read past.
        const utf8proc_ssize_t n =
            utf8proc_iterate(data + i, static_cast<utf8proc_ssize_t>(size - i), &cp);
        if (n <= 0) {
            push(kBoxGlyph);  // one box per byte that does not start a valid character
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(n);
        std::uint8_t out[3];
        const int k = foldCodepoint(cp, out);
        // Room is tested again here because one code point can add up to three glyphs.
        for (int j = 0; j < k && run.count < GlyphRun::kMaxGlyphs; ++j)
            push(out[j]);
    }
    // What follows the last glyph kept: anything visible within a short look ahead marks the
    // run as cut short. Combining marks of the last letter and trailing white space do not.
    std::size_t looked = 0;
    while (i < size && looked < 64) {
        const unsigned char c = data[i];
        if (c < 0x80) {
            if (kAsciiGlyphs[c] != ' ') {
                run.truncated = true;
                break;
            }
            ++i;
            ++looked;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n =
            utf8proc_iterate(data + i, static_cast<utf8proc_ssize_t>(size - i), &cp);
        // An invalid byte counts as visible, since the first loop would have drawn it as a box.
        if (n <= 0 || !(isZeroWidth(cp) || isSpace(cp))) {
            run.truncated = true;
            break;
        }
        i += static_cast<std::size_t>(n);
        looked += static_cast<std::size_t>(n);
    }
    if (i < size && !run.truncated)
        run.truncated = true;  // more than the look ahead of marks and spaces: assume more text
    // Done before the dots are added, so that a cut after a word reads "AB..." and not "AB ...".
    while (run.count > 0 && run.glyphs[static_cast<std::size_t>(run.count - 1)] == ' ')
        --run.count;
    // The dots come on top of the limit: count can reach kMaxGlyphs + 3, and the glyphs array must
    // have room for that.
    if (run.truncated) {
        for (int k = 0; k < 3; ++k)
            run.glyphs[static_cast<std::size_t>(run.count++)] = '.';
    }
    return run;
}

std::string foldedString(std::string_view utf8) {
    // The temporary run lives until the end of the full expression, long enough for the string to
    // copy its characters.
    return std::string(foldText(utf8).view());
}

// The width excludes the one-dot gap that runs put between glyphs. The mask keeps the index within
// the table for any byte.
int glyphWidth(std::uint8_t glyph, FontSize size) {
    return fontOf(size).glyphs[glyph & 0x7F].width;
}

// Adds a one-dot gap after every glyph, then takes the last one off. "HI" in the large font is (5
// + 1) + (3 + 1) - 1 = 9 dots. An empty run is 0, not -1.
int runWidth(const GlyphRun& run, FontSize size) {
    const Font& font = fontOf(size);
    int width = 0;
    for (int k = 0; k < run.count; ++k)
        width += font.glyphs[run.glyphs[static_cast<std::size_t>(k)] & 0x7F].width + 1;
    return width > 0 ? width - 1 : 0;
}

// Measures the folded text, so "ß" counts as "SS", 11 dots in the large font. When the same text
// is also drawn, folding once and using runWidth with drawRun saves a second pass.
int textWidth(std::string_view utf8, FontSize size) {
    return runWidth(foldText(utf8), size);
}

// A negative x is allowed and shifts the start of the run off the left edge, while the loop ends
// at the first glyph that would start beyond the right edge.
void drawRun(Frame& frame, const GlyphRun& run, FontSize size, int x, int y, RGB8 colour) {
    const Font& font = fontOf(size);
    int left = x;
    for (int k = 0; k < run.count && left < kColumns; ++k) {
        const Bitmap& b = font.glyphs[run.glyphs[static_cast<std::size_t>(k)] & 0x7F];
        // A glyph wholly left of the frame is not drawn but still advances the position, so those
        // after it land in the right place.
        if (left + b.width > 0)
            drawBitmap(frame, b, left, y, colour);
        left += b.width + 1;
    }
}

// Returns the full width of the run, including parts that fell outside the frame.
int drawText(Frame& frame, std::string_view utf8, FontSize size, int x, int y, RGB8 colour) {
    const GlyphRun run = foldText(utf8);
    drawRun(frame, run, size, x, y, colour);
    return runWidth(run, size);
}

// Text wider than the frame gets a negative start and loses dots on both sides: with 4 dots too
// many it starts at -2.
void drawTextCentred(Frame& frame, std::string_view utf8, FontSize size, int y, RGB8 colour) {
    const GlyphRun run = foldText(utf8);
    const int width = runWidth(run, size);
    drawRun(frame, run, size, (kColumns - width) / 2, y, colour);
}

// Gives the pattern's size with its blank margins, so the check mark is 5 high although its last
// row is empty.
IconSize iconSize(Icon icon) {
    const Bitmap& b = kIcons[static_cast<std::size_t>(icon)];
    return {b.width, b.height};
}

// As with text, the position is the top left corner and clipping is left to drawBitmap.
void drawIcon(Frame& frame, Icon icon, int x, int y, RGB8 colour) {
    drawBitmap(frame, kIcons[static_cast<std::size_t>(icon)], x, y, colour);
}

}  // namespace velmora::compositor
