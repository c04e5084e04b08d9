#pragma once
// The agent clients the companion's endpoint can be registered with, one row each: how the
// client is recognised on this computer, and how it adds, removes and lists an HTTP MCP server at
// user scope - with its own command where it has one, or else in its own settings file.
// `velmora setup`, the panel's Set up action, the voice agents' set-up text and docs/mcp.md all
// follow this table. The server is always registered as "velmora" and the URL is always the
// endpoint's port in force ("{url}" in the argument lists below stands for it).
//
// Thread: any; the table is immutable.

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace velmora {

// Where a path in the table is rooted.
enum class PathBase {
    Home,       // $HOME
    XdgConfig,  // $XDG_CONFIG_HOME, or $HOME/.config
};

enum class Registration {
    Command,   // the client's own add/remove/list commands
    JsonFile,  // a key in the client's JSON settings file
    YamlFile,  // a key in the client's YAML settings file
};

struct AgentClient {
    QString id;     // what `velmora setup ID` takes: "claude", "gemini", …
    QString label;  // "Claude Code", "Gemini CLI", …
    // The program names that count as the client being installed, looked up on the PATH the
    // agents run with; the first is the one that is run.
    QStringList programs;
    // A folder whose presence also counts as the client being installed.
    PathBase folderBase = PathBase::Home;
    QString folder;
    Registration registration = Registration::Command;

    // Registration::Command: arguments after the program; "{url}" is replaced.
    QStringList addArguments;
    QStringList removeArguments;
    // The client's own check: "get velmora" (fails when there is none) or "list" (a line per
    // server).
    QStringList checkArguments;
    bool checkIsGet = false;

    // The file clients: the settings file, and the keys of the object that holds the servers.
    PathBase fileBase = PathBase::Home;
    QString file;
    QStringList serversKeys;
    QString urlKey;  // the member of the entry that holds the URL

    // Variables every run of the client's own commands gets: Gemini CLI lists every server as
    // "Disabled" in a folder it does not trust, so its check trusts the folder for that run.
    std::vector<std::pair<QString, QString>> environment;
};

// Every client, in the order `velmora setup --list` shows them.
const std::vector<AgentClient>& agentClients();
// Exact match on id; null when there is none.
const AgentClient* findAgentClient(const QString& id);

// The arguments with "{url}" replaced.
QStringList withURL(const QStringList& arguments, const QString& url);
// A command line for people to read or paste: program and arguments, quoted for a POSIX shell
// where needed.
QString shellCommand(const QString& program, const QStringList& arguments);
// What registering takes for this client, as one line: its add command for command clients,
// else "velmora setup ID".
QString registrationCommand(const AgentClient& client, const QString& url);

}  // namespace velmora
