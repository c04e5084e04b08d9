#pragma once
// The command-line agents a request can run, and everything that is fixed per agent: the stored
// raw value, the menu label, the name in "not found" texts, the command line run through zsh,
// the set-up command the user copies, the instructions every agent gets, and the MCP
// configuration file that points an agent at the companion's endpoint.
//
// The four variables every command line may use (the relay sets them):
//   VELMORA_PROMPT      the instructions, "\n\nThe user said: ", then the user's words
//   VELMORA_MCP_URL     the endpoint URL
//   VELMORA_MCP_CONFIG  the path of mcp.json
//   VELMORA_REPLY_FILE  a fresh file path in the data folder; absent when the command starts
// The user's words reach a command only through these variables (or, for Claude Code, as one
// argument), never as text for the shell to parse.
//
// Thread: any; plain values and pure functions.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace velmora {

struct AgentClient;

enum class VoiceAgent {
    Claude,
    Codex,
    Antigravity,
    Grok,
    Gemini,
    Copilot,
    OpenCode,
    Goose,
    Custom
};

// In the order of the menu's picker.
inline constexpr std::array<VoiceAgent, 9> kAllVoiceAgents{
    VoiceAgent::Claude,   VoiceAgent::Codex,  VoiceAgent::Antigravity,
    VoiceAgent::Grok,     VoiceAgent::Gemini, VoiceAgent::Copilot,
    VoiceAgent::OpenCode, VoiceAgent::Goose,  VoiceAgent::Custom};

// "claude", "codex", "antigravity", "grok", "gemini", "copilot", "opencode", "goose", "custom":
// the value stored in the settings.
QString rawValue(VoiceAgent agent);
// Exact match only: "Claude" is no agent.
std::optional<VoiceAgent> voiceAgentFromRaw(QStringView raw);
// "Claude Code", "Codex", "Antigravity", "Grok", "Gemini CLI", "GitHub Copilot CLI", "opencode",
// "goose", "Custom command".
QString label(VoiceAgent agent);
// "CLAUDE", "CODEX", "AGY", "GROK", "GEMINI", "COPILOT", "OPENCODE", "GOOSE", "AGENT": the start
// of "… NOT FOUND".
QString notFoundName(VoiceAgent agent);
// The program the agent runs: "claude", "codex", "agy", …; empty for custom.
QString programName(VoiceAgent agent);
// Whether the agent's program is on `path` (a PATH value), or for claude in its own install
// places under `home` (~/.local/bin, ~/.claude/local); custom counts as installed.
bool agentInstalled(VoiceAgent agent, const QString& path, const QString& home);
// The first agent of the picker that is installed; absent when none is (custom is not counted).
std::optional<VoiceAgent> firstInstalledAgent(const QString& path, const QString& home);
// The raw values of every agent, ", "-separated, for messages.
QString knownAgentNames();

// The fixed command line of every agent but claude (run directly) and custom (the user's own).
std::optional<QString> fixedCommandLine(VoiceAgent agent);
// The text the menu's set-up button copies to register the endpoint with the agent: the agent
// client's own add command (agent_clients.h), or "velmora setup ID" for a client registered in
// its settings file; the URL alone for a custom command.
QString setupCommand(VoiceAgent agent, const QString& endpointURL);
// The agent client the agent is (agent_clients.h); null for custom.
const AgentClient* agentClient(VoiceAgent agent);
// What the panel says under the picker about how the agent runs; empty for claude, whose one
// option is shown instead.
QString settingsNote(VoiceAgent agent);

// A sign-in failure: the display text ("SIGN IN TO CLAUDE ON YOUR COMPUTER"), and the sentence
// that says what to do ("Run claude in a terminal and sign in."; empty for custom).
QString signInDisplay(VoiceAgent agent);
QString signInHint(VoiceAgent agent);

// VELMORA_CODEX_OPTIONS for a Codex run: "-c" and "mcp_servers.NAME.enabled=false", one word a
// line, for every MCP server of the person's Codex config.toml (its text, read at most
// kMaxCodexConfigBytes) but velmora, at most kMaxCodexServers of them. Names other than
// letters, digits, "-" and "_" cannot be switched off this way and are left out.
inline constexpr qsizetype kMaxCodexConfigBytes = 1 << 20;
inline constexpr qsizetype kMaxCodexServers = 256;
QString codexServerOptions(const QByteArray& configToml);

// The instructions (system prompt) every agent gets.
QString agentInstructions();
// VELMORA_PROMPT for command runs: the instructions, two line feeds, "The user said: " and the
// question.
QString commandPrompt(const QString& question);

// mcp.json's content, compact: {"mcpServers":{"velmora":{"type":"http","url":<endpointURL>}}}.
QByteArray mcpConfigJson(const QString& endpointURL);
// Gemini CLI's settings for a voice run, given as its system settings file (which wins over the
// person's and the folder's): only velmora's tools (named mcp_velmora_<tool>) are offered, none of
// its own (file reading and search, web search, plans, sub-agents).
QByteArray geminiRunSettingsJson();
// Gemini CLI's own system settings file on Linux. A voice run leaves it in force when it exists
// (an administrator's policy), and so gives up the limit above.
inline constexpr char kGeminiSystemSettings[] = "/etc/gemini-cli/settings.json";

// "http://127.0.0.1:" + port + "/mcp".
QString endpointURL(quint16 port);

}  // namespace velmora
