#pragma once
// The dot fonts and icons of the frame: a large 5 x 7 font and a small 3 x 5 font, both upper
// case only, and the small pictures (sun, moon, microphone, ...). Text is folded to the glyphs
// the fonts have: lower case to upper case, accented letters to their base letter, typographic
// quotes and dashes to their plain forms; anything else is a small box. Invalid UTF-8 shows one
// box per bad byte.
// Thread: any; pure functions over constant tables.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/compositor/compositor.h"

namespace velmora::compositor {

enum class FontSize { Large, Small };

inline constexpr int kLargeHeight = 7;
inline constexpr int kSmallHeight = 5;

// The glyph code of a box: shown for every character the fonts cannot fold to one of theirs.
inline constexpr std::uint8_t kBoxGlyph = 127;

// A text folded to glyph codes (printable ASCII 32 to 126, upper case, and kBoxGlyph), ready to
// be measured and drawn. At most kMaxGlyphs of the text are kept; a longer text ends in "...".
// Runs of white space and control characters become one space. Building it reads at most
// 8 × kMaxGlyphs bytes and a short look ahead, so a text of any length costs the same.
struct GlyphRun {
    static constexpr int kMaxGlyphs = 280;
    std::array<std::uint8_t, kMaxGlyphs + 3> glyphs{};
    int count = 0;
    bool truncated = false;

    std::string_view view() const {
        return std::string_view(reinterpret_cast<const char*>(glyphs.data()),
                                static_cast<std::size_t>(count));
    }
};

GlyphRun foldText(std::string_view utf8);

// The glyph codes of `utf8` as a string (for tests and plain uses); kBoxGlyph shows as '\x7f'.
std::string foldedString(std::string_view utf8);

// Width in dots of one glyph without the gap after it.
int glyphWidth(std::uint8_t glyph, FontSize size);
// Width of a run: glyph widths plus one dot between neighbours; 0 for an empty run.
int runWidth(const GlyphRun& run, FontSize size);
int textWidth(std::string_view utf8, FontSize size);

// Draws the run with its left edge at column x and top at row y. Glyphs wholly outside the
// panel are skipped without being looked at, so the cost is that of the glyphs in view.
void drawRun(Frame& frame, const GlyphRun& run, FontSize size, int x, int y, RGB8 colour);
// Returns the width drawn.
int drawText(Frame& frame, std::string_view utf8, FontSize size, int x, int y, RGB8 colour);
// Centred on the panel's width (left edge rounded down).
void drawTextCentred(Frame& frame, std::string_view utf8, FontSize size, int y, RGB8 colour);

enum class Icon {
    Sun,         // 7 x 7
    Moon,        // 7 x 7
    Microphone,  // 7 x 7
    Pause,       // 5 x 7
    Offline,     // 3 x 3, a small cross
    Check,       // 5 x 5
    Cross,       // 7 x 7
};

struct IconSize {
    int width;
    int height;
};
IconSize iconSize(Icon icon);
void drawIcon(Frame& frame, Icon icon, int x, int y, RGB8 colour);

}  // namespace velmora::compositor
