#include "companion/voice/voice_agent.h"

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// The command lines are reproduced character for character: every quote, apostrophe and
// backslash belongs to the text zsh parses. The user's words are never part of them.
constexpr char16_t kCodexCommand[] =
    uR"cmd(codex exec --skip-git-repo-check --ephemeral -s read-only --color never -c "mcp_servers.velmora.url=\"$VELMORA_MCP_URL\"" -c 'mcp_servers.velmora.default_tools_approval_mode="approve"' -o "$VELMORA_REPLY_FILE" "$VELMORA_PROMPT")cmd";
constexpr char16_t kAntigravityCommand[] =
    uR"cmd(agy -p "$VELMORA_PROMPT" --settings '{"permissions":{"allow":["mcp(velmora/*)"]}}')cmd";
constexpr char16_t kGrokCommand[] =
    uR"cmd(grok -p "$VELMORA_PROMPT" --output-format plain --permission-mode dontAsk --allow mcp__velmora)cmd";

constexpr char16_t kInstructions[] =
    u"You are the voice of Velmora, a small dot-matrix display on the user's desk. The user just "
    u"spoke to it. Use the velmora tools to read or change their tasks and the display when the "
    u"request calls for it. Then reply in at most 12 words of plain text: no markdown, no emoji, "
    u"no quotes. The reply scrolls across a tiny dot display.";

}  // namespace

QString rawValue(VoiceAgent agent) {
    switch (agent) {
        case VoiceAgent::Claude:
            return QStringLiteral("claude");
        case VoiceAgent::Codex:
            return QStringLiteral("codex");
        case VoiceAgent::Antigravity:
            return QStringLiteral("antigravity");
        case VoiceAgent::Grok:
            return QStringLiteral("grok");
        case VoiceAgent::Custom:
            return QStringLiteral("custom");
    }
    return {};
}

std::optional<VoiceAgent> voiceAgentFromRaw(QStringView raw) {
    for (VoiceAgent agent : kAllVoiceAgents) {
        if (raw == rawValue(agent))
            return agent;
    }
    return std::nullopt;
}

QString label(VoiceAgent agent) {
    switch (agent) {
        case VoiceAgent::Claude:
            return QStringLiteral("Claude Code");
        case VoiceAgent::Codex:
            return QStringLiteral("Codex");
        case VoiceAgent::Antigravity:
            return QStringLiteral("Antigravity");
        case VoiceAgent::Grok:
            return QStringLiteral("Grok");
        case VoiceAgent::Custom:
            return QStringLiteral("Custom command");
    }
    return {};
}

QString notFoundName(VoiceAgent agent) {
    switch (agent) {
        case VoiceAgent::Claude:
            return QStringLiteral("CLAUDE");
        case VoiceAgent::Codex:
            return QStringLiteral("CODEX");
        case VoiceAgent::Antigravity:
            return QStringLiteral("AGY");
        case VoiceAgent::Grok:
            return QStringLiteral("GROK");
        case VoiceAgent::Custom:
            return QStringLiteral("AGENT");
    }
    return {};
}

std::optional<QString> fixedCommandLine(VoiceAgent agent) {
    switch (agent) {
        case VoiceAgent::Codex:
            return QString::fromUtf16(kCodexCommand);
        case VoiceAgent::Antigravity:
            return QString::fromUtf16(kAntigravityCommand);
        case VoiceAgent::Grok:
            return QString::fromUtf16(kGrokCommand);
        case VoiceAgent::Claude:
        case VoiceAgent::Custom:
            break;
    }
    return std::nullopt;
}

QString setupCommand(VoiceAgent agent, const QString& endpointURL) {
    switch (agent) {
        case VoiceAgent::Claude:
            return QStringLiteral("claude mcp add --scope user --transport http velmora ") +
                   endpointURL;
        case VoiceAgent::Codex:
            return QStringLiteral("codex mcp add velmora --url ") + endpointURL;
        case VoiceAgent::Antigravity:
            return QStringLiteral("agy mcp add velmora ") + endpointURL;
        case VoiceAgent::Grok:
            return QStringLiteral("grok mcp add velmora ") + endpointURL;
        case VoiceAgent::Custom:
            return endpointURL;
    }
    return endpointURL;
}

QString agentInstructions() {
    return QString::fromUtf16(kInstructions);
}

QString commandPrompt(const QString& question) {
    return agentInstructions() + QStringLiteral("\n\nThe user said: ") + question;
}

QByteArray mcpConfigJson(const QString& endpointURL) {
    const nlohmann::json config = {
        {"mcpServers", {{"velmora", {{"type", "http"}, {"url", endpointURL.toStdString()}}}}}};
    // Replace rather than throw: a QString always converts to valid UTF-8, but dump() must not
    // be able to throw across the event loop.
    return QByteArray::fromStdString(
        config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString endpointURL(quint16 port) {
    return QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/mcp");
}

}  // namespace velmora
