#include "companion/agents/agents.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <iterator>
#include <nlohmann/json.hpp>

#include "companion/agents/agent_clients.h"

namespace velmora {
namespace {

// The command lines are reproduced character for character: every quote, apostrophe and
// backslash belongs to the text zsh parses. The user's words are never part of them.
// Codex: a read-only sandbox, its own tools switched off (shell, unified exec, sub-agents, goals,
// images, apps, plugins, browser and computer use, tool suggestions, web search), every MCP
// server of the person's config.toml switched off by name (VELMORA_CODEX_OPTIONS, one word a
// line: see codexServerOptions) and the endpoint given as the one left, its tools approved.
constexpr char16_t kCodexCommand[] =
    uR"cmd(codex exec --skip-git-repo-check --ephemeral -s read-only --color never --disable shell_tool --disable unified_exec --disable multi_agent --disable goals --disable view_image --disable apps --disable plugins --disable image_generation --disable browser_use --disable computer_use --disable tool_suggest -c 'web_search="disabled"' ${(f)VELMORA_CODEX_OPTIONS} -c "mcp_servers.velmora.url=\"$VELMORA_MCP_URL\"" -c 'mcp_servers.velmora.default_tools_approval_mode="approve"' -o "$VELMORA_REPLY_FILE" "$VELMORA_PROMPT")cmd";
constexpr char16_t kAntigravityCommand[] =
    uR"cmd(agy -p "$VELMORA_PROMPT" --settings '{"permissions":{"allow":["mcp(velmora/*)"]}}')cmd";
constexpr char16_t kGrokCommand[] =
    uR"cmd(grok -p "$VELMORA_PROMPT" --output-format plain --permission-mode dontAsk --allow mcp__velmora)cmd";

// Gemini CLI: the data folder trusted for this run only (a headless run refuses an untrusted
// folder), only the velmora server connected, no extensions. Set-up registers the server
// trusted, so its tools run without a confirmation; a non-interactive run offers none of the
// tools that would ask one (shell, edits, writes), and the relay's system settings file
// (geminiRunSettingsJson) leaves out its other own tools.
constexpr char16_t kGeminiCommand[] =
    uR"cmd(gemini -p "$VELMORA_PROMPT" --skip-trust --allowed-mcp-server-names velmora -e none --output-format text)cmd";
// Copilot CLI: -p runs once without questions (--no-ask-user), --available-tools velmora offers
// the model only that server's tools (none of its own: shell, files, agents, the person's other
// servers), --allow-tool velmora lets them run without a permission, its built-in GitHub servers
// are left out, -s prints only the answer.
constexpr char16_t kCopilotCommand[] =
    uR"cmd(copilot -p "$VELMORA_PROMPT" --available-tools velmora --allow-tool velmora --disable-builtin-mcps --no-ask-user --no-color -s)cmd";
// opencode: every permission is refused except velmora's tools (named velmora_<tool>), so
// nothing asks a question.
constexpr char16_t kOpenCodeCommand[] =
    uR"cmd(OPENCODE_CONFIG_CONTENT='{"permission":{"*":"deny","velmora_*":"allow"}}' opencode run "$VELMORA_PROMPT")cmd";
// goose: no session kept, the user's own extensions left out and the endpoint given as the one
// extension, approvals off (GOOSE_MODE=auto) since only velmora's tools are there.
constexpr char16_t kGooseCommand[] =
    uR"cmd(GOOSE_MODE=auto goose run --no-session --no-profile --quiet --with-streamable-http-extension "$VELMORA_MCP_URL" --text "$VELMORA_PROMPT")cmd";

constexpr char16_t kInstructions[] =
    u"You are the voice of Velmora, a small dot-matrix display on the user's desk. The user just "
    u"spoke to it. Use the velmora tools to read or change their tasks and the display when the "
    u"request calls for it. Then reply in at most 12 words of plain text: no markdown, no emoji, "
    u"no quotes. The reply scrolls across a tiny dot display.";

}  // namespace

namespace {

// Everything fixed per agent, one row each, in the order of kAllVoiceAgents.
struct AgentRow {
    VoiceAgent agent;
    const char16_t* program;  // what it runs; empty for custom (the user's own)
    const char16_t* raw;
    const char16_t* label;
    const char16_t* notFoundName;
    const char16_t* commandLine;  // null: run directly (claude) or the user's own (custom)
    const char16_t* client;       // the agent client's id (agent_clients.h); null for custom
    const char16_t* settingsNote;
    const char16_t* signInDisplay;  // the display text of a sign-in failure
    const char16_t* signInHint;     // what to do, the sentence after the client's own line
};

constexpr AgentRow kAgents[] = {
    {.agent = VoiceAgent::Claude,
     .program = u"claude",
     .raw = u"claude",
     .label = u"Claude Code",
     .notFoundName = u"CLAUDE",
     .commandLine = nullptr,
     .client = u"claude",
     .settingsNote = u"",
     .signInDisplay = u"SIGN IN TO CLAUDE ON YOUR COMPUTER",
     .signInHint = u"Run claude in a terminal and sign in."},
    {.agent = VoiceAgent::Codex,
     .program = u"codex",
     .raw = u"codex",
     .label = u"Codex",
     .notFoundName = u"CODEX",
     .commandLine = kCodexCommand,
     .client = u"codex",
     .settingsNote = u"Runs codex exec in a read-only sandbox with only Velmora's tools approved.",
     .signInDisplay = u"SIGN IN TO CODEX ON YOUR COMPUTER",
     .signInHint = u"Run codex login in a terminal."},
    {.agent = VoiceAgent::Antigravity,
     .program = u"agy",
     .raw = u"antigravity",
     .label = u"Antigravity",
     .notFoundName = u"AGY",
     .commandLine = kAntigravityCommand,
     .client = u"antigravity",
     .settingsNote = u"Runs agy -p with only Velmora's tools allowed. Add Velmora to it once with "
                     u"the setup button below.",
     .signInDisplay = u"SIGN IN TO ANTIGRAVITY ON YOUR COMPUTER",
     .signInHint = u"Run agy in a terminal and sign in."},
    {.agent = VoiceAgent::Grok,
     .program = u"grok",
     .raw = u"grok",
     .label = u"Grok",
     .notFoundName = u"GROK",
     .commandLine = kGrokCommand,
     .client = u"grok",
     .settingsNote = u"Runs grok -p with only Velmora's tools allowed. Add Velmora to it once with "
                     u"the setup button below.",
     .signInDisplay = u"SIGN IN TO GROK ON YOUR COMPUTER",
     .signInHint = u"Run grok login in a terminal."},
    {.agent = VoiceAgent::Gemini,
     .program = u"gemini",
     .raw = u"gemini",
     .label = u"Gemini CLI",
     .notFoundName = u"GEMINI",
     .commandLine = kGeminiCommand,
     .client = u"gemini",
     .settingsNote = u"Runs gemini -p with only the velmora server connected. Add Velmora to it "
                     u"once with the setup button below.",
     .signInDisplay = u"SIGN IN TO GEMINI ON YOUR COMPUTER",
     .signInHint = u"Run gemini in a terminal and sign in."},
    {.agent = VoiceAgent::Copilot,
     .program = u"copilot",
     .raw = u"copilot",
     .label = u"GitHub Copilot CLI",
     .notFoundName = u"COPILOT",
     .commandLine = kCopilotCommand,
     .client = u"copilot",
     .settingsNote = u"Runs copilot -p with only Velmora's tools allowed. Add Velmora to it once "
                     u"with the setup button below.",
     .signInDisplay = u"SIGN IN TO COPILOT ON YOUR COMPUTER",
     .signInHint = u"Run copilot login in a terminal."},
    {.agent = VoiceAgent::OpenCode,
     .program = u"opencode",
     .raw = u"opencode",
     .label = u"opencode",
     .notFoundName = u"OPENCODE",
     .commandLine = kOpenCodeCommand,
     .client = u"opencode",
     .settingsNote = u"Runs opencode run with only Velmora's tools allowed. Add Velmora to it once "
                     u"with the setup button below.",
     .signInDisplay = u"SIGN IN TO OPENCODE ON YOUR COMPUTER",
     .signInHint = u"Run opencode auth login in a terminal."},
    {.agent = VoiceAgent::Goose,
     .program = u"goose",
     .raw = u"goose",
     .label = u"goose",
     .notFoundName = u"GOOSE",
     .commandLine = kGooseCommand,
     .client = u"goose",
     .settingsNote = u"Runs goose run with Velmora as its only extension; nothing to set up.",
     .signInDisplay = u"SIGN IN TO GOOSE ON YOUR COMPUTER",
     .signInHint = u"Run goose configure in a terminal."},
    {.agent = VoiceAgent::Custom,
     .program = u"",
     .raw = u"custom",
     .label = u"Custom command",
     .notFoundName = u"AGENT",
     .commandLine = nullptr,
     .client = nullptr,
     .settingsNote =
         u"Runs in zsh. Uses $VELMORA_PROMPT, $VELMORA_MCP_URL and $VELMORA_MCP_CONFIG. The reply "
         u"is stdout, or whatever it writes to $VELMORA_REPLY_FILE.",
     .signInDisplay = u"SIGN IN TO YOUR AGENT ON YOUR COMPUTER",
     .signInHint = u""},
};
static_assert(std::size(kAgents) == kAllVoiceAgents.size());
static_assert(
    [] {
        for (std::size_t i = 0; i < kAllVoiceAgents.size(); ++i)
            if (kAgents[i].agent != kAllVoiceAgents[i] ||
                static_cast<std::size_t>(kAgents[i].agent) != i)
                return false;
        return true;
    }(),
    "one row per agent, in the enumeration's order");

constexpr const AgentRow& row(VoiceAgent agent) {
    return kAgents[static_cast<std::size_t>(agent)];
}

QString text(const char16_t* s) {
    return s ? QString::fromUtf16(s) : QString();
}

}  // namespace

QString rawValue(VoiceAgent agent) {
    return text(row(agent).raw);
}

std::optional<VoiceAgent> voiceAgentFromRaw(QStringView raw) {
    for (const AgentRow& r : kAgents) {
        if (raw == QStringView(r.raw))
            return r.agent;
    }
    return std::nullopt;
}

QString label(VoiceAgent agent) {
    return text(row(agent).label);
}

QString notFoundName(VoiceAgent agent) {
    return text(row(agent).notFoundName);
}

std::optional<QString> fixedCommandLine(VoiceAgent agent) {
    if (!row(agent).commandLine)
        return std::nullopt;
    return text(row(agent).commandLine);
}

const AgentClient* agentClient(VoiceAgent agent) {
    const char16_t* id = row(agent).client;
    return id ? findAgentClient(QString::fromUtf16(id)) : nullptr;
}

QString setupCommand(VoiceAgent agent, const QString& endpointURL) {
    const AgentClient* client = agentClient(agent);
    return client ? registrationCommand(*client, endpointURL) : endpointURL;
}

QString settingsNote(VoiceAgent agent) {
    return text(row(agent).settingsNote);
}

QString programName(VoiceAgent agent) {
    return text(row(agent).program);
}

bool agentInstalled(VoiceAgent agent, const QString& path, const QString& home) {
    const QString program = programName(agent);
    if (program.isEmpty())
        return true;
    QStringList places = path.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (agent == VoiceAgent::Claude && !home.isEmpty())
        places << home + QStringLiteral("/.local/bin") << home + QStringLiteral("/.claude/local");
    return !QStandardPaths::findExecutable(program, places).isEmpty();
}

std::optional<VoiceAgent> firstInstalledAgent(const QString& path, const QString& home) {
    for (const VoiceAgent agent : kAllVoiceAgents) {
        if (agent != VoiceAgent::Custom && agentInstalled(agent, path, home))
            return agent;
    }
    return std::nullopt;
}

QString knownAgentNames() {
    QStringList names;
    for (const VoiceAgent agent : kAllVoiceAgents)
        names << rawValue(agent);
    return names.join(QStringLiteral(", "));
}

QString signInDisplay(VoiceAgent agent) {
    return text(row(agent).signInDisplay);
}

QString signInHint(VoiceAgent agent) {
    return text(row(agent).signInHint);
}

QString codexServerOptions(const QByteArray& configToml) {
    // Table headers: [mcp_servers.NAME] and [mcp_servers.NAME.env] alike, NAME bare or quoted.
    static const QRegularExpression kHeader(
        QStringLiteral(
            R"re(^\s*\[\s*mcp_servers\.(?:"([A-Za-z0-9_-]+)"|([A-Za-z0-9_-]+))\s*[\].])re"),
        QRegularExpression::MultilineOption);
    QStringList names;
    auto it = kHeader.globalMatch(QString::fromUtf8(configToml.left(kMaxCodexConfigBytes)));
    while (it.hasNext() && names.size() < kMaxCodexServers) {
        const auto match = it.next();
        const QString name = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        if (name != QLatin1String("velmora") && !names.contains(name))
            names << name;
    }
    QStringList words;
    for (const QString& name : names)
        words << QStringLiteral("-c") << QStringLiteral("mcp_servers.%1.enabled=false").arg(name);
    return words.join(QLatin1Char('\n'));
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

QByteArray geminiRunSettingsJson() {
    return QByteArrayLiteral(R"({"tools":{"core":["mcp_velmora_*"]}})");
}

QString endpointURL(quint16 port) {
    return QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/mcp");
}

}  // namespace velmora
