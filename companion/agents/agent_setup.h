#pragma once
// Registers the companion's endpoint with the agent clients of agent_clients.h, after the person
// agreed to exactly what will be done.
//
// status() tells whether a client is installed (its program on the PATH the agents run with, or
// its folder) and where its "velmora" entry points, asking the client's own get/list command, or
// reading its settings file. plan() turns that into what would be done: nothing (already at the
// URL), an add, or a remove followed by an add (an entry pointing elsewhere) - as the exact
// commands, or the exact change of the settings file - or a sentence saying why it cannot be done.
// apply() does it and checks the result with the client's own command (or by reading the file
// back), and says what happened in words.
//
// Settings files are edited in their own text (settings_splice.h): only the "velmora" entry (or
// the objects missing on the way to it) changes, and every other byte stays as it was. The file
// as it was is kept beside it as FILE.velmora-backup; both are replaced atomically (a new file
// renamed over the old one, never written through a link), the settings file keeping its
// permissions and the backup readable by its owner only. A settings file or backup that is a
// symbolic link or belongs to another user, a settings file that is read-only, larger than
// maxFileBytes, not valid, nested too deeply, or written in a form that cannot be edited in place,
// is left alone with a sentence saying so and what to add by hand. Client programs run with the
// environment given (PATH replaced by searchPath), each run bounded by `timeout` and
// `maxOutputBytes`.
//
// Thread: main (event loop) only. Every `done` is called later, exactly once, unless its context
// was destroyed first.
// Failure: nothing throws; every problem is a sentence naming the client and what to do.

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "companion/agents/agent_clients.h"
#include "companion/agents/process_runner.h"

namespace velmora {

struct AgentSetupConfig {
    QString home;                     // $HOME
    QString xdgConfigHome;            // empty: home/.config
    QString searchPath;               // the PATH the agents run with (login_shell.h)
    QProcessEnvironment environment;  // of every client run; its PATH is replaced by searchPath
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds killGrace{3000};
    qint64 maxOutputBytes = 1 << 20;
    qint64 maxFileBytes = 4 << 20;
    // Whether a companion answers at the URL set up: a client that cannot connect to it is then
    // a failure of the set-up, not something to expect until Velmora starts.
    bool endpointRunning = false;
    // Where the clients' own commands run: a folder of Velmora's own (its data folder), so that no
    // project's settings, servers or trust come into the check. Empty, or not a folder: home.
    QString workingDirectory;
};

struct ClientDetection {
    bool detected = false;  // program found, or folder present
    QString program;        // absolute path of the first program found; empty when none
    QString notExecutable;  // a file with the program's name on the PATH that cannot be run
};

struct ClientStatus {
    enum class State { Absent, Registered, Unknown };
    const AgentClient* client = nullptr;
    ClientDetection detection;
    State state = State::Unknown;
    QString url;      // Registered: where "velmora" points (empty when the client did not say)
    QString problem;  // Unknown: why, as a sentence
    // Registered: what the client's own check says of the entry beyond its address.
    // Unchecked: the client listed the entry without checking it (Gemini CLI in a folder it does
    // not trust lists every server "Disabled"); never taken for a working entry.
    enum class Health { Fine, Disabled, NotConnected, Unchecked };
    Health health = Health::Fine;
    QString healthWords;  // the client's own words for it ("Disabled", "✘ Failed to connect")
};

// What to do about an entry the client reports disabled or not connected, as a sentence; empty
// when it is fine.
QString healthAdvice(const ClientStatus& status, bool endpointRunning);

struct SetupPlan {
    enum class Action { Nothing, Add, Replace, Refuse };
    const AgentClient* client = nullptr;
    QString url;
    ClientStatus before;
    Action action = Action::Refuse;
    // For people: the exact commands or file change (Add, Replace), what is there (Nothing), or
    // why it cannot be done (Refuse).
    QString description;
    QString filePath;       // file clients
    QByteArray oldContent;  // file clients: as read when planning
    bool fileExists = false;
    QByteArray newContent;  // file clients
};

struct SetupResult {
    bool ok = false;
    QString text;  // what happened, in words
};

class AgentSetup final : public QObject {
    Q_OBJECT

  public:
    explicit AgentSetup(AgentSetupConfig config, QObject* parent = nullptr);

    ClientDetection detect(const AgentClient& client) const;
    // An absolute path for a path of the table.
    QString resolve(PathBase base, const QString& relative) const;

    void status(const AgentClient& client, QObject* context,
                std::function<void(ClientStatus)> done);
    void plan(const AgentClient& client, const QString& url, QObject* context,
              std::function<void(SetupPlan)> done);
    // Requires: plan.action is Add or Replace.
    void apply(const SetupPlan& plan, QObject* context, std::function<void(SetupResult)> done);

  private:
    void runClient(const AgentClient& client, const QString& program, const QStringList& arguments,
                   std::function<void(ProcessRunner::Output)> done);
    void commandStatus(const AgentClient& client, ClientStatus status,
                       std::function<void(ClientStatus)> done);
    ClientStatus fileStatus(const AgentClient& client, ClientStatus status) const;
    SetupPlan filePlan(const AgentClient& client, const QString& url, ClientStatus before) const;
    void applyCommand(const SetupPlan& plan, std::function<void(SetupResult)> done);
    void applyFile(const SetupPlan& plan, std::function<void(SetupResult)> done);
    // Reads the registration again and reports `didWhat` when it is at the plan's URL.
    void verify(const SetupPlan& plan, const QString& didWhat,
                std::function<void(SetupResult)> finish);

    AgentSetupConfig m_config;
};

}  // namespace velmora
