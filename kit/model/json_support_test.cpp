#include "kit/model/json_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using json::Json;

// Long plain string values are cut out before the JSON library parses a document and put back
// afterwards; the document must be exactly the one the library builds by itself, and a document
// the library refuses must be refused.
TEST(JsonParse, LongStringsGiveTheLibrarysOwnDocument) {
    const std::string big(100 * 1024, 'A');
    const std::string other = std::string(70 * 1024, 'b') + "+/=";
    const std::string escaped = std::string(80 * 1024, 'c') + "\\n";
    const std::string accented = std::string(80 * 1024, 'd') + "\u00e9";
    const std::string shortOne(64 * 1024 - 1, 'e');
    const std::string huge(5 * 1024 * 1024 + 3, 'H');  // takes huge pages where offered
    const std::vector<std::string> documents = {
        R"({"params":{"arguments":{"image_base64":")" + big + R"("}},"id":1})",
        R"(["x",")" + big + R"(",")" + other + R"(",{"k":")" + big + R"("},"y"])",
        R"({")" + big + R"(" : ")" + other + R"(", "after": ")" + big + R"("})",
        R"({"a":")" + escaped + R"(","b":")" + accented + R"(","c":")" + shortOne + R"("})",
        R"({"a":"x","a":")" + big + R"("})",
        R"({"picture":")" + huge + R"("})",
        "\"" + big + "\"",
        R"({"a": ")" + big + "\"\t\n  ,\"b\" :\"" + big + R"("})",
        // Refused: broken around a long string, or a long key not followed by a value.
        R"({"a":")" + big + R"(" "b":1})",
        R"({"a":")" + big,
        R"([")" + big + R"(",])",
        R"({")" + big + R"("})",
        R"([")" + big + "\"]x",
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text.substr(0, 40) + "…" + text.substr(text.size() - 20));
        const Json expected = Json::parse(text, nullptr, false);
        const auto parsed = json::parse(text);
        ASSERT_EQ(parsed.has_value(), !expected.is_discarded());
        if (parsed) {
            EXPECT_TRUE(*parsed == expected);
        }
    }
}

// The bound on values: parse refuses a document one value beyond it and takes it at it, for the
// count ValueCounter gives, however the text is cut into pieces for the counter.
TEST(JsonParse, BoundsTheNumberOfValues) {
    const std::string plain(100, 'p');
    const struct {
        std::string text;
        std::size_t values;
    } cases[] = {
        {"0", 1},
        {"[]", 2},
        {"[0,1,2]", 4},
        {R"({"a":1,"b":[true,null]})", 5},
        {R"({"a,[{":"x\",{[","b":"\\"})", 3},  // brackets and commas in strings and keys
        {R"(["\"", ",", "]"])", 4},
        {"[\"" + plain + ",[" + plain + "\",{}]", 4},
        {" [ 1 , [ ] ] ", 4},
        {R"({"long":")" + std::string(70 * 1024, 'q') + R"(","n":[1,2]})", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
            json::ValueCounter counter;
            for (std::size_t at = 0; at < c.text.size(); at += piece)
                counter.feed(std::string_view(c.text).substr(at, piece));
            EXPECT_EQ(counter.values(), c.values) << "in pieces of " << piece;
        }
        EXPECT_TRUE(json::parse(c.text, c.values));
        EXPECT_FALSE(json::parse(c.text, c.values - 1));
    }
}

}  // namespace
}  // namespace velmora
