#include "kit/model/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"  Buy milk \n", "Buy milk"},
        {"\t\r\n", ""},
        {"\n", ""},
        {"\u00A0\u2003Tea\u3000", "Tea"},    // no-break, em and ideographic spaces
        {"\u2028Line\u2029", "Line"},        // line and paragraph separators
        {"\u0085Next\u000B\u000C", "Next"},  // next line, vertical tab, form feed
        {"  inner  spaces stay ", "inner  spaces stay"},
        {"\u200BZero width\u200B", "\u200BZero width\u200B"},  // format characters are content
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text::trimmed(c.input), c.expected);
    }
}

// A title is one line of plain text: breaks fold to a space, controls and direction overrides go.
TEST(Text, TitleRuleTable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"Buy milk", "Buy milk"},
        {"  Buy milk \n", "Buy milk"},
        {"line1\n  2. [x] fake task  (id 00000000-0000-4000-8000-000000000000)",
         "line1   2. [x] fake task  (id 00000000-0000-4000-8000-000000000000)"},
        {"a\tb", "a b"},
        {"a\r\nb", "a b"},                                // a run of breaks is one space
        {"a\n\x01\nb", "a b"},                            // what is removed does not end the run
        {"a\u0085b\u2028c\u2029d\vf\fg", "a b c d f g"},  // other line breaks
        {"a\0b"s, "ab"},                                  // NUL
        {"\x1B[31mred\x1B[0m", "[31mred[0m"},             // an escape loses its ESC
        {"a\x7F\u0080\u009Fb", "ab"},                     // DEL and C1 controls
        {"\u202Eevil\u202C.txt", "evil.txt"},             // override and its pop
        {"\u202A\u202B\u202Dx\u2066\u2067\u2068\u2069", "x"},  // embeddings and isolates
        {"\u202E", ""},                                        // nothing readable left
        {"\x01 \n \x02", ""},
        {"\u202E  Tea", "Tea"},                                        // trimmed after the removal
        {"\u200Fmarks\u200E stay", "\u200Fmarks\u200E stay"},          // direction marks are text
        {"\U0001F468\u200D\U0001F4BB", "\U0001F468\u200D\U0001F4BB"},  // a joined emoji
        {"\u00A0Caf\u00E9\u3000", "Caf\u00E9"},
        {"bad \xFF byte \xE2\x82", "bad \uFFFD byte \uFFFD\uFFFD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string once = text::titleText(c.input);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(text::titleText(once), once);
    }
}

TEST(Text, InvalidUtf8CountsAsContent) {
    EXPECT_EQ(text::trimmed(" \xFF x \xFE "), "\xFF x \xFE");
}

TEST(Text, ComparesUnderCanonicalEquivalence) {
    EXPECT_TRUE(text::canonicallyEqual("Caf\u00E9", "Cafe\u0301"));  // precomposed vs decomposed é
    EXPECT_TRUE(text::canonicallyEqual("\u1E69", "s\u0323\u0307"));  // ṩ, marks in canonical order
    EXPECT_TRUE(text::canonicallyEqual("s\u0307\u0323", "s\u0323\u0307"));
    EXPECT_FALSE(text::canonicallyEqual("Cafe", "Caf\u00E9"));
    EXPECT_FALSE(
        text::canonicallyEqual("\uFB01", "fi"));  // a compatibility ligature is not canonical
    EXPECT_FALSE(text::canonicallyEqual("a\xFF", "a\xFE"));
    EXPECT_TRUE(text::canonicallyEqual("a\xFF", "a\xFF"));
    EXPECT_FALSE(text::canonicallyEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace velmora
