#include "companion/mcp/tool_catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

using Json = nlohmann::json;

// The catalogue is what agents read: testdata/tool_catalogue.json holds it as agents must see
// it, written out by hand, so any edit to a name, text or schema shows up here.
TEST(ToolCatalogue, MatchesTheReferenceExactly) {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream file(std::string(source) + "/companion/mcp/testdata/tool_catalogue.json");
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    const Json expected = Json::parse(text.str());
    const Json& actual = toolCatalogue();
    ASSERT_EQ(actual.size(), 17u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]["name"].get<std::string>());
        EXPECT_EQ(actual[i], expected[i]);
    }
}

TEST(ToolCatalogue, IsBuiltOnce) {
    EXPECT_EQ(&toolCatalogue(), &toolCatalogue());
}

}  // namespace
}  // namespace velmora
