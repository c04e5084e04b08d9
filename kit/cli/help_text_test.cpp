// The help texts' layout: aligned columns, wrapping at spaces only, nothing past the width.
#include "kit/cli/help_text.h"

#include <gtest/gtest.h>

namespace velmora::cli {
namespace {

TEST(CliHelpText, ParagraphsWrapAtSpacesWithinTheWidth) {
    EXPECT_EQ(wrapped("one two three four", 2, 11), "  one two\n  three\n  four\n");
    // A word longer than the line stands alone rather than being cut; line breaks are kept.
    EXPECT_EQ(wrapped("a serpentine-columns b\n\nc", 0, 8), "a\nserpentine-columns\nb\n\nc\n");
    // Columns are code points, not bytes.
    EXPECT_EQ(columns("40 × 16 …"), 9U);
    EXPECT_EQ(wrapped("× × × ×", 0, 5), "× × ×\n×\n");
}

TEST(CliHelpText, TablesAlignTheirColumns) {
    const std::string options =
        table(optionRows({{"host", '\0', "ADDR:PORT", "connect to the companion at ADDR:PORT"},
                          helpOption(),
                          {"a-very-long-option-name", '\0', "VALUE", "its help"}}),
              {.width = 44, .maxCell = 20});
    EXPECT_EQ(options,
              "      --host ADDR:PORT  connect to the\n"
              "                        companion at\n"
              "                        ADDR:PORT\n"
              "  -h, --help            show this text and\n"
              "                        exit\n"
              "      --a-very-long-option-name VALUE\n"
              "                        its help\n");

    // Three columns with an empty middle cell, and headings that are not measured.
    const std::string keys = table({{"Keys:"},
                                    {"Return", "hold", "complete it"},
                                    {"S", "", "next scene"},
                                    {"A much longer heading than any cell:"},
                                    {"Ctrl+Q", "tap twice", "quit"}},
                                   {.width = 30});
    EXPECT_EQ(keys,
              "Keys:\n"
              "  Return  hold       complete it\n"
              "  S                  next scene\n"
              "\n"
              "A much longer heading than any cell:\n"
              "  Ctrl+Q  tap twice  quit\n");
}

}  // namespace
}  // namespace velmora::cli
