#include "companion/mcp/agent_tools.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "companion/mcp/testing/tools_rig.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

Json referenceCatalogue() {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    std::ifstream file(std::string(source ? source : "") +
                       "/companion/mcp/testdata/tool_catalogue.json");
    EXPECT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str(), nullptr, false);
}

// The catalogue is what agents read: testdata/tool_catalogue.json holds it as agents must see
// it, written out by hand, so any edit to a name, text or schema shows up here.
TEST(AgentTools, TheCatalogueMatchesTheReferenceExactly) {
    QTemporaryDir dir;
    testing::ToolsRig rig(dir);
    const Json expected = referenceCatalogue();
    const Json& actual = rig.tools.catalogue();
    ASSERT_EQ(actual.size(), 22u);
    ASSERT_EQ(expected.size(), 22u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected.at(i).at("name").get<std::string>());
        EXPECT_EQ(actual.at(i), expected.at(i));
    }
}

// Every listed tool runs, and every name that runs is listed: calling a name that is not
// listed answers "Unknown tool", and no listed name does.
TEST(AgentTools, EveryCataloguedToolIsDispatchedAndNothingElse) {
    QTemporaryDir dir;
    testing::ToolsRig rig(dir);
    std::set<std::string> listed;
    for (const auto& tool : rig.tools.catalogue())
        listed.insert(tool.at("name").get<std::string>());
    EXPECT_EQ(listed.size(), rig.tools.tools().size());
    for (const std::string& name : listed) {
        SCOPED_TRACE(name);
        const MCPToolResult result = rig.tools.call(name, Json::object());
        EXPECT_NE(result.text, "Unknown tool " + name + ".");
    }
    for (const char* name : {"List_tasks", "list_tasks ", "tools/list", "", "set_picture"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rig.tools.call(name, Json::object()),
                  MCPToolResult::error("Unknown tool " + std::string(name) + "."));
    }
}

}  // namespace
}  // namespace velmora
