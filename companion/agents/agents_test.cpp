/*
 * Checks the per-agent table through its public functions, with the expected strings written out a
 * second time so that an accidental edit to a row fails here. Names are checked both ways, from
 * agent to stored value and back, and near misses must give no agent. The set-up texts and the MCP
 * configuration both start from endpointURL(7878), so the port has to travel through to the final
 * text. The tests share no state and can run in any order.
 */
#include "companion/agents/agents.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "companion/agents/testing/agent_testing.h"

namespace velmora {
namespace {

// One expected row. The initialisers are positional and the three strings have the same type, so
// swapping two of them would still compile.
struct NameCase {
    VoiceAgent agent;
    const char* raw;
    const char* label;
    const char* notFound;
};

TEST(VoiceAgent, NamesOfEachAgentInPickerOrder) {
    constexpr NameCase cases[] = {
        {VoiceAgent::Claude, "claude", "Claude Code", "CLAUDE"},
        {VoiceAgent::Codex, "codex", "Codex", "CODEX"},
        {VoiceAgent::Antigravity, "antigravity", "Antigravity", "AGY"},
        {VoiceAgent::Grok, "grok", "Grok", "GROK"},
        {VoiceAgent::Gemini, "gemini", "Gemini CLI", "GEMINI"},
        {VoiceAgent::Copilot, "copilot", "GitHub Copilot CLI", "COPILOT"},
        {VoiceAgent::OpenCode, "opencode", "opencode", "OPENCODE"},
        {VoiceAgent::Goose, "goose", "goose", "GOOSE"},
        {VoiceAgent::Custom, "custom", "Custom command", "AGENT"},
    };
    // Stops the test when an agent was added without a row here, since the loop indexes cases up
    // to kAllVoiceAgents.size().
    ASSERT_EQ(std::size(cases), kAllVoiceAgents.size());
    for (std::size_t i = 0; i < kAllVoiceAgents.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(kAllVoiceAgents[i], c.agent);
        EXPECT_EQ(rawValue(c.agent), QLatin1String(c.raw));
        EXPECT_EQ(voiceAgentFromRaw(QString::fromLatin1(c.raw)), c.agent);
        EXPECT_EQ(label(c.agent), QLatin1String(c.label));
        EXPECT_EQ(notFoundName(c.agent), QLatin1String(c.notFound));
    }
}

// The settings fall back to claude for these; the parser itself must not guess.
TEST(VoiceAgent, ParsesOnlyExactRawValues) {
    // Near misses of several kinds: other capitals, a trailing space, nothing at all and a space
    // inside the name.
    for (const char* raw : {"Claude", "CODEX", "claude ", "", "Gemini", "open code"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(voiceAgentFromRaw(QString::fromLatin1(raw)), std::nullopt);
    }
}

// The copied set-up text is the agent client's own add command, or `velmora setup` for a client
// registered in its settings file; always for the endpoint URL given.
TEST(VoiceAgent, SetupCommandFollowsTheClientTable) {
    const QString url = endpointURL(7878);
    EXPECT_EQ(url, QStringLiteral("http://127.0.0.1:7878/mcp"));
    // Custom has no agent client, so setupCommand returns the URL itself; the "velmora setup"
    // texts carry no URL.
    const std::pair<VoiceAgent, const char*> cases[] = {
        {VoiceAgent::Claude,
         "claude mcp add --scope user --transport http velmora http://127.0.0.1:7878/mcp"},
        {VoiceAgent::Codex, "codex mcp add velmora --url http://127.0.0.1:7878/mcp"},
        {VoiceAgent::Antigravity, "velmora setup antigravity"},
        {VoiceAgent::Grok, "grok mcp add --transport http velmora http://127.0.0.1:7878/mcp"},
        {VoiceAgent::Gemini,
         "gemini mcp add --scope user --transport http --trust velmora http://127.0.0.1:7878/mcp"},
        {VoiceAgent::Copilot, "copilot mcp add --transport http velmora http://127.0.0.1:7878/mcp"},
        {VoiceAgent::OpenCode, "velmora setup opencode"},
        {VoiceAgent::Goose, "velmora setup goose"},
        {VoiceAgent::Custom, "http://127.0.0.1:7878/mcp"},
    };
    for (const auto& [agent, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(setupCommand(agent, url), QLatin1String(expected));
    }
}

TEST(VoiceAgent, McpConfigIsCompactJsonNamingTheEndpoint) {
    const QByteArray json = mcpConfigJson(endpointURL(7878));
    // The endpoint URL holds no blanks, so a space or line feed could only come from the JSON
    // layout.
    EXPECT_FALSE(json.contains(' ') || json.contains('\n')) << json.toStdString();
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(json, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    ASSERT_EQ(root.keys(), QStringList{QStringLiteral("mcpServers")});
    const QJsonObject servers = root.value(QStringLiteral("mcpServers")).toObject();
    ASSERT_EQ(servers.keys(), QStringList{QStringLiteral("velmora")});
    const QJsonObject velmora = servers.value(QStringLiteral("velmora")).toObject();
    // With exactly two members, the checks of type and url below cover the whole object.
    EXPECT_EQ(velmora.size(), 2);
    EXPECT_EQ(velmora.value(QStringLiteral("type")).toString(), QStringLiteral("http"));
    EXPECT_EQ(velmora.value(QStringLiteral("url")).toString(),
              QStringLiteral("http://127.0.0.1:7878/mcp"));
}

}  // namespace
}  // namespace velmora
