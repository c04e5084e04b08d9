#include "kit/model/text.h"

#include <gtest/gtest.h>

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
