#include "kit/compositor/dot_font.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::compositor {
namespace {

const std::string kBox(1, static_cast<char>(kBoxGlyph));

TEST(DotFontFolding, FoldsToTheGlyphsTheFontsHave) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"Write report", "WRITE REPORT"},
        {"Crème brûlée", "CREME BRULEE"},
        {"Ça va? Ñandú, Åsa, Ærø", "CA VA? NANDU, ASA, AERO"},
        {"Straße", "STRASSE"},
        {"Łódź", "LODZ"},
        {"e\xCC\x81t\xC3\xA9", "ETE"},  // decomposed and precomposed é
        {"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s", "\"QUOTED\" - IT'S"},
        {"wait\xE2\x80\xA6", "WAIT..."},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "AB"},  // full-width letters
        {"\xEF\xAC\x81le", "FILE"},          // the fi ligature
        {"  two \n\t  spaces\r\n", "TWO SPACES"},
        {"a\xC2\xA0"
         "b",
         "A B"},  // no-break space
        {"a\xE2\x80\x8D"
         "b",
         "AB"},                                     // zero-width joiner
        {"\xE6\x97\xA5\xE6\x9C\xAC", kBox + kBox},  // 日本
        {"\xF0\x9F\x98\x80!", kBox + "!"},          // an emoji
        {"\xCE\xB1\xCE\xB2", kBox + kBox},          // Greek letters
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(foldedString(c.in), c.out);
    }
}

TEST(DotFontFolding, InvalidUtf8ShowsABoxPerBadByteAndNeverStops) {
    EXPECT_EQ(foldedString("\xFF\xFE"), kBox + kBox);
    EXPECT_EQ(foldedString("ok\xC3"), "OK" + kBox);  // cut short at the end
    EXPECT_EQ(foldedString("a\xE2\x82z"), "A" + kBox + kBox + "Z");
    EXPECT_EQ(foldedString("\xED\xA0\x80x"), kBox + kBox + kBox + "X");  // a surrogate
    EXPECT_EQ(foldedString(std::string("a\0b", 3)), "A B");  // a NUL is a control character
    // Every byte value alone, and every pair: no crash, never more glyphs than bytes.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; b += 7) {
            const std::string s{static_cast<char>(a), static_cast<char>(b)};
            EXPECT_LE(foldText(s).count, 2);
        }
    }
}

TEST(DotFontFolding, KeepsAtMostTheFirstGlyphsOfAnyText) {
    const std::string huge(1 << 20, 'x');
    const GlyphRun run = foldText(huge);
    EXPECT_TRUE(run.truncated);
    EXPECT_EQ(run.count, GlyphRun::kMaxGlyphs + 3);
    EXPECT_EQ(run.view().substr(static_cast<std::size_t>(GlyphRun::kMaxGlyphs)), "...");

    // Exactly the limit, followed only by white space and a combining mark: not cut.
    std::string exact(GlyphRun::kMaxGlyphs, 'y');
    exact += "\xCC\x81   \n";
    EXPECT_FALSE(foldText(exact).truncated);
    EXPECT_EQ(foldText(exact).count, GlyphRun::kMaxGlyphs);

    // A megabyte of combining marks after one letter is one letter (and the rest is not read
    // beyond a short look ahead).
    std::string marks = "a";
    while (marks.size() < (1u << 20))
        marks += "\xCC\x81";
    const GlyphRun markRun = foldText(marks);
    EXPECT_EQ(markRun.view().substr(0, 1), "A");
    EXPECT_LE(markRun.count, GlyphRun::kMaxGlyphs + 3);
}

TEST(DotFont, MeasuresWithOneDotBetweenGlyphs) {
    EXPECT_EQ(textWidth("A", FontSize::Large), 5);
    EXPECT_EQ(textWidth("AB", FontSize::Large), 11);
    EXPECT_EQ(textWidth("I", FontSize::Large), 3);
    EXPECT_EQ(textWidth("12:34", FontSize::Large), 25);
    EXPECT_EQ(textWidth("120:00", FontSize::Large), 31);
    EXPECT_EQ(textWidth("2/5", FontSize::Small), 11);
    EXPECT_EQ(textWidth("", FontSize::Large), 0);
    // The texts the compositor writes itself fit the panel.
    for (const char* text : {"NO TASK", "TIME UP", "DONE", "004 217", "WAITING"})
        EXPECT_LE(textWidth(text, FontSize::Large), kColumns) << text;
    for (const char* text : {"SEARCHING", "ALLOW ME", "ON YOUR PC", "REFUSED", "OFFLINE"})
        EXPECT_LE(textWidth(text, FontSize::Small), kColumns) << text;
}

TEST(DotFont, EveryGlyphStaysInItsCellAndShowsSomething) {
    for (FontSize size : {FontSize::Large, FontSize::Small}) {
        const int height = size == FontSize::Large ? kLargeHeight : kSmallHeight;
        for (int code = 33; code <= kBoxGlyph; ++code) {
            if (code >= 'a' && code <= 'z')
                continue;
            SCOPED_TRACE(code);
            GlyphRun run;
            run.glyphs[0] = static_cast<std::uint8_t>(code);
            run.count = 1;
            Frame frame;
            drawRun(frame, run, size, 10, 4, RGB8{255, 255, 255});
            const int width = glyphWidth(static_cast<std::uint8_t>(code), size);
            int lit = 0;
            for (int row = 0; row < kRows; ++row) {
                for (int column = 0; column < kColumns; ++column) {
                    if (frame.at(column, row) == RGB8{})
                        continue;
                    ++lit;
                    EXPECT_GE(column, 10);
                    EXPECT_LT(column, 10 + width);
                    EXPECT_GE(row, 4);
                    EXPECT_LT(row, 4 + height);
                }
            }
            EXPECT_GT(lit, 0);
        }
    }
}

TEST(DotFont, DrawingOffThePanelIsClipped) {
    Frame frame;
    const std::string text(5000, 'W');
    drawText(frame, text, FontSize::Large, -30000, 0, RGB8{1, 2, 3});
    EXPECT_EQ(frame, Frame{});  // the kept glyphs end long before the panel starts
    drawText(frame, "WWWWWWWWWW", FontSize::Large, 35, -3, RGB8{1, 2, 3});
    EXPECT_NE(frame, Frame{});
}

}  // namespace
}  // namespace velmora::compositor
