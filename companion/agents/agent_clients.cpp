/*
 * Builds a fixed table that tells the rest of the program how each supported agent client is
 * detected and how the velmora server is registered with it. Two row builders fill it: one for
 * clients registered through their own command line, one for clients whose settings file is
 * edited. The table is made on the first lookup and then shared read-only. Command rows keep a URL
 * placeholder, so the endpoint's address is put in only when a command line is composed, and
 * quoting for the shell comes after that.
 */
#include "companion/agents/agent_clients.h"

#include <QRegularExpression>

namespace velmora {
namespace {

// Must equal, character for character, the placeholder written out in the add arguments of the
// rows below, because withURL compares against it.
const QString kUrl = QStringLiteral("{url}");

// Leaves folderBase at its default, so the folder is looked up under $HOME, and leaves the
// settings file fields empty. checkIsGet has to agree with check: true for a "get velmora" call,
// false for a "list" call.
AgentClient command(QString id, QString label, QStringList programs, QString folder,
                    QStringList add, QStringList remove, QStringList check, bool checkIsGet) {
    AgentClient c;
    c.id = std::move(id);
    c.label = std::move(label);
    c.programs = std::move(programs);
    c.folder = std::move(folder);
    c.registration = Registration::Command;
    c.addArguments = std::move(add);
    c.removeArguments = std::move(remove);
    c.checkArguments = std::move(check);
    c.checkIsGet = checkIsGet;
    return c;
}

// One base serves both the detection folder and the settings file, so both paths are relative to
// the same root. The argument lists stay empty; programs only help detect the client here.
AgentClient file(QString id, QString label, QStringList programs, PathBase base, QString folder,
                 QString settingsFile, QStringList serversKeys, QString urlKey,
                 Registration registration = Registration::JsonFile) {
    AgentClient c;
    c.id = std::move(id);
    c.label = std::move(label);
    c.programs = std::move(programs);
    c.folderBase = base;
    c.folder = std::move(folder);
    c.registration = registration;
    c.fileBase = base;
    c.file = std::move(settingsFile);
    c.serversKeys = std::move(serversKeys);
    c.urlKey = std::move(urlKey);
    return c;
}

// Each row as its client's own documentation gives it (docs/mcp.md says which parts could not
// be confirmed there).
std::vector<AgentClient> buildTable() {
    const auto L = [](std::initializer_list<const char*> words) {
        QStringList list;
        for (const char* w : words)
            list << QString::fromUtf8(w);
        return list;
    };
    std::vector<AgentClient> t;
    t.push_back(command(
        QStringLiteral("claude"), QStringLiteral("Claude Code"), L({"claude"}),
        QStringLiteral(".claude"),
        L({"mcp", "add", "--scope", "user", "--transport", "http", "velmora", "{url}"}),
        L({"mcp", "remove", "--scope", "user", "velmora"}), L({"mcp", "get", "velmora"}), true));
    t.push_back(command(QStringLiteral("codex"), QStringLiteral("Codex"), L({"codex"}),
                        QStringLiteral(".codex"), L({"mcp", "add", "velmora", "--url", "{url}"}),
                        L({"mcp", "remove", "velmora"}), L({"mcp", "get", "velmora"}), true));
    // --trust: the server's tools run without a confirmation nobody could give in a voice run.
    t.push_back(command(
        QStringLiteral("gemini"), QStringLiteral("Gemini CLI"), L({"gemini"}),
        QStringLiteral(".gemini"),
        L({"mcp", "add", "--scope", "user", "--transport", "http", "--trust", "velmora", "{url}"}),
        L({"mcp", "remove", "--scope", "user", "velmora"}), L({"mcp", "list"}), false));
    // Applies to the row pushed last, so it must stay directly after the Gemini one; a row
    // inserted between them would receive the variable instead.
    t.back().environment = {{QStringLiteral("GEMINI_CLI_TRUST_WORKSPACE"), QStringLiteral("true")}};
    // Copilot CLI 1.0 registers servers itself, in ~/.copilot/mcp-config.json; `mcp get` fails
    // with "not found" when there is none.
    t.push_back(command(QStringLiteral("copilot"), QStringLiteral("GitHub Copilot CLI"),
                        L({"copilot"}), QStringLiteral(".copilot"),
                        L({"mcp", "add", "--transport", "http", "velmora", "{url}"}),
                        L({"mcp", "remove", "velmora"}), L({"mcp", "get", "velmora"}), true));
    t.push_back(file(QStringLiteral("opencode"), QStringLiteral("opencode"), L({"opencode"}),
                     PathBase::XdgConfig, QStringLiteral("opencode"),
                     QStringLiteral("opencode/opencode.json"), L({"mcp"}), QStringLiteral("url")));
    // Overrides the default JsonFile, since this client's settings are YAML; its entry also names
    // the address "uri" rather than "url".
    t.push_back(file(QStringLiteral("goose"), QStringLiteral("goose"), L({"goose"}),
                     PathBase::XdgConfig, QStringLiteral("goose"),
                     QStringLiteral("goose/config.yaml"), L({"extensions"}), QStringLiteral("uri"),
                     Registration::YamlFile));
    t.push_back(file(QStringLiteral("cursor"), QStringLiteral("Cursor"),
                     L({"cursor", "cursor-agent"}), PathBase::Home, QStringLiteral(".cursor"),
                     QStringLiteral(".cursor/mcp.json"), L({"mcpServers"}), QStringLiteral("url")));
    t.push_back(file(QStringLiteral("vscode"), QStringLiteral("VS Code"), L({"code"}),
                     PathBase::XdgConfig, QStringLiteral("Code"),
                     QStringLiteral("Code/User/mcp.json"), L({"servers"}), QStringLiteral("url")));
    t.push_back(file(QStringLiteral("zed"), QStringLiteral("Zed"), L({"zed", "zeditor"}),
                     PathBase::XdgConfig, QStringLiteral("zed"),
                     QStringLiteral("zed/settings.json"), L({"context_servers"}),
                     QStringLiteral("url")));
    // The folder lies inside the one that marks Gemini CLI, so .gemini alone does not count as
    // this client.
    t.push_back(file(QStringLiteral("antigravity"), QStringLiteral("Antigravity"),
                     L({"agy", "antigravity"}), PathBase::Home,
                     QStringLiteral(".gemini/antigravity"),
                     QStringLiteral(".gemini/antigravity/mcp_config.json"), L({"mcpServers"}),
                     QStringLiteral("serverUrl")));
    t.push_back(command(QStringLiteral("grok"), QStringLiteral("Grok"), L({"grok"}),
                        QStringLiteral(".grok"),
                        L({"mcp", "add", "--transport", "http", "velmora", "{url}"}),
                        L({"mcp", "remove", "velmora"}), L({"mcp", "list"}), false));
    return t;
}

}  // namespace

// The function-local static is built once, even when threads make the first call together, and
// never changes afterwards, so references and pointers into it stay valid while the program runs.
const std::vector<AgentClient>& agentClients() {
    static const std::vector<AgentClient> table = buildTable();
    return table;
}

// Case-sensitive; the result points into the shared table, so the caller must not delete it.
const AgentClient* findAgentClient(const QString& id) {
    for (const AgentClient& c : agentClients()) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// Only an argument that is the placeholder as a whole is replaced: "{url}" becomes the address,
// while "--url={url}" would pass through unchanged.
QStringList withURL(const QStringList& arguments, const QString& url) {
    QStringList out;
    out.reserve(arguments.size());
    for (const QString& a : arguments)
        out << (a == kUrl ? url : a);
    return out;
}

QString shellCommand(const QString& program, const QStringList& arguments) {
    // The + demands at least one character, so an empty argument fails the match and is written as
    // '' instead of vanishing from the line.
    static const QRegularExpression kPlain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    QStringList words{program};
    for (const QString& a : arguments) {
        if (kPlain.match(a).hasMatch()) {
            words << a;
        } else {
            // A single quote cannot appear inside single quotes, so each one closes the string,
            // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
            QString quoted = a;
            quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
            words << QLatin1Char('\'') + quoted + QLatin1Char('\'');
        }
    }
    return words.join(QLatin1Char(' '));
}

QString registrationCommand(const AgentClient& client, const QString& url) {
    if (client.registration == Registration::Command)
        return shellCommand(client.programs.front(), withURL(client.addArguments, url));
    return QStringLiteral("velmora setup ") + client.id;
}

}  // namespace velmora
