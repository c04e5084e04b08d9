#include "app/setup_command.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcessEnvironment>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "app/companion_app.h"
#include "companion/agents/agent_setup.h"
#include "companion/agents/agents.h"
#include "companion/agents/login_shell.h"
#include "companion/control/control_client.h"
#include "companion/core/companion_store.h"
#include "companion/voice/voice_requests.h"
#include "kit/cli/options.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

void out(const QString& text) {
    std::fputs(qUtf8Printable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void err(const QString& text) {
    std::fputs(qUtf8Printable(QStringLiteral("velmora: ") + text + QLatin1Char('\n')), stderr);
}

// Runs the event loop until an asynchronous step hands back its value.
template <class T, class Start>
T await(Start start) {
    std::optional<T> value;
    QEventLoop loop;
    QObject context;
    start(&context, [&](T v) {
        value = std::move(v);
        loop.quit();
    });
    if (!value)
        loop.exec();
    return std::move(*value);
}

// Reads the person's answer from the terminal: yes only for "y" or "yes".
bool agreed() {
    std::fputs("Go ahead? [y/N] ", stdout);
    std::fflush(stdout);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    const QString answer = QString::fromLocal8Bit(line).trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

QString stateText(const ClientStatus& s) {
    if (!s.detection.detected)
        return QStringLiteral("not installed");
    switch (s.state) {
        case ClientStatus::State::Registered:
            return QStringLiteral("velmora at ") +
                   (s.url.isEmpty() ? QStringLiteral("an address it does not show") : s.url);
        case ClientStatus::State::Absent:
            return QStringLiteral("velmora not registered");
        case ClientStatus::State::Unknown:
            break;
    }
    return QStringLiteral("unknown: ") + s.problem;
}

struct RunningEndpoint {
    std::optional<QString> url;  // the running companion's, when one answered
    QString why;                 // otherwise: why not, as the control client says it
};

// Asks the running companion where its endpoint is.
RunningEndpoint runningEndpoint() {
    const auto reply = sendControlRequest({"endpoint", {}}, std::chrono::seconds(5));
    if (!reply)
        return {std::nullopt, reply.error()};
    const QString url = QString::fromStdString(reply->text);
    if (!reply->ok || !url.startsWith(QLatin1String("http://127.0.0.1:")))
        return {std::nullopt, url};
    return {url, {}};
}

QString endpointSentence(const QString& url, const RunningEndpoint& running) {
    if (running.url)
        return QStringLiteral("The running Velmora's endpoint is %1.").arg(url);
    return QStringLiteral(
               "No running Velmora answered, so the endpoint is %1 (VELMORA_MCP_PORT, else "
               "7878); start Velmora with the same port.")
        .arg(url);
}

// An entry that leads elsewhere than `url`, in words; empty when it leads there.
QString elsewhere(const ClientStatus& s, const QString& url) {
    if (s.state != ClientStatus::State::Registered || s.url == url)
        return {};
    return QStringLiteral(" - not this Velmora's endpoint; `velmora setup %1` points it to %2")
        .arg(s.client->id, url);
}

// The agents' identifiers, for a message.
QString agentIds() {
    QStringList ids;
    for (const AgentClient& c : agentClients())
        ids << c.id;
    return ids.join(QStringLiteral(", "));
}

// A command line setup cannot read: one line that points to the usage.
int refuse(const QString& problem) {
    err(QString::fromStdString(cli::pointingToHelp("velmora", problem.toStdString())));
    return 2;
}

}  // namespace

namespace {

// What `velmora setup` was asked: --list, --yes, at most one agent.
struct SetupRequest {
    bool list = false;
    bool yes = false;
    const AgentClient* only = nullptr;
};

// The request, or the exit status of a refusal already said.
std::variant<SetupRequest, int> readSetupArguments(const QStringList& arguments) {
    SetupRequest request;
    QStringList ids;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--list"))
            request.list = true;
        else if (a == QLatin1String("--yes") || a == QLatin1String("-y"))
            request.yes = true;
        else if (a.startsWith(QLatin1Char('-')))
            return refuse(QStringLiteral("unknown option %1 for setup").arg(a));
        else
            ids << a;
    }
    if (ids.size() > 1 || (request.list && (!ids.isEmpty() || request.yes)))
        return refuse(QStringLiteral("setup wants at most one AGENT, or --list alone"));
    if (!ids.isEmpty() && !(request.only = findAgentClient(ids.front()))) {
        err(QStringLiteral("no agent called %1; AGENT is one of: %2").arg(ids.front(), agentIds()));
        return 2;
    }
    return request;
}

// How the clients' commands run: the login shell's environment, as for spoken requests, in
// Velmora's data folder, out of every project (the companion's agents run there too).
AgentSetupConfig setupConfig(const RunningEndpoint& running) {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const LoginShell::Probe shell = await<LoginShell::Probe>([&](QObject* c, auto d) {
        LoginShell::probe(LoginShell::userShell(environment), environment, 15s,
                          ProcessRunner::kDefaultKillGrace, c, d);
    });
    const QProcessEnvironment agentEnvironment =
        LoginShell::agentEnvironment(environment, shell.environment);
    AgentSetupConfig config;
    config.home = QDir::homePath();
    config.xdgConfigHome = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
    config.searchPath = agentEnvironment.value(QStringLiteral("PATH"));
    config.environment = agentEnvironment;
    config.endpointRunning = running.url.has_value();
    const QString dataFolder = CompanionStore::defaultDataDirectory();
    if (QDir().mkpath(dataFolder)) {
        QFile::setPermissions(
            dataFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        config.workingDirectory = dataFolder;
    }
    return config;
}

// `setup --list`: each client's entry as the client reports it.
int listClients(AgentSetup& setup, const QString& url, const RunningEndpoint& running) {
    for (const AgentClient& c : agentClients()) {
        const ClientStatus s = await<ClientStatus>(
            [&](QObject* context, auto done) { setup.status(c, context, done); });
        QString line = QStringLiteral("%1 (%2): %3").arg(c.label, c.id, stateText(s));
        if (const QString other = elsewhere(s, url); !other.isEmpty()) {
            // What the client says of an address that is not this companion's: its words
            // alone, since the advice is about this one.
            line += other;
            if (s.health != ClientStatus::Health::Fine)
                line += QStringLiteral("; it says \"%1\"").arg(s.healthWords);
        } else if (const QString advice = healthAdvice(s, running.url.has_value());
                   !advice.isEmpty()) {
            line += QStringLiteral("; ") + advice;
        }
        out(line);
    }
    out(endpointSentence(url, running));
    return 0;
}

// Whether the person agrees to the change of `client`: --yes, or a yes on the terminal.
bool consents(const AgentClient& client, bool yes) {
    if (yes)
        return true;
    if (::isatty(STDIN_FILENO) == 0) {
        err(QStringLiteral("not changing %1 without your consent, and there is no "
                           "terminal to ask on: run this in a terminal, or add --yes.")
                .arg(client.label));
        return false;
    }
    if (!agreed()) {
        out(QStringLiteral("%1: nothing was changed.").arg(client.label));
        return false;
    }
    return true;
}

// Plans, asks for and applies the entry of each client; 1 when any was not set up.
int setUpClients(AgentSetup& setup, const std::vector<const AgentClient*>& chosen,
                 const QString& url, bool yes) {
    int status = 0;
    for (const AgentClient* c : chosen) {
        const SetupPlan plan = await<SetupPlan>(
            [&](QObject* context, auto done) { setup.plan(*c, url, context, done); });
        out(plan.description);
        if (plan.action == SetupPlan::Action::Nothing)
            continue;
        if (plan.action == SetupPlan::Action::Refuse || !consents(*c, yes)) {
            status = 1;
            continue;
        }
        const SetupResult result = await<SetupResult>(
            [&](QObject* context, auto done) { setup.apply(plan, context, done); });
        out(result.text);
        if (!result.ok)
            status = 1;
    }
    return status;
}

}  // namespace

int runSetupCommand(const QStringList& arguments) {
    const auto read = readSetupArguments(arguments);
    if (const int* refused = std::get_if<int>(&read))
        return *refused;
    const SetupRequest request = std::get<SetupRequest>(read);
    const auto options = CompanionAppOptions::fromEnvironment(true);
    if (!options) {
        err(options.error());
        return 2;
    }
    // The running companion's endpoint, which may differ from this shell's VELMORA_MCP_PORT; the
    // environment's port only when no companion answers.
    const RunningEndpoint running = runningEndpoint();
    const QString url = running.url.value_or(endpointURL(options->mcpPort));
    AgentSetup setup(setupConfig(running));
    if (request.list)
        return listClients(setup, url, running);
    out(endpointSentence(url, running));

    std::vector<const AgentClient*> chosen;
    if (request.only) {
        chosen.push_back(request.only);
    } else {
        for (const AgentClient& c : agentClients()) {
            if (setup.detect(c).detected)
                chosen.push_back(&c);
        }
        if (chosen.empty()) {
            out(
                QStringLiteral("No agent client was found on this computer; `velmora setup "
                               "--list` shows the ones Velmora knows."));
            return 1;
        }
    }
    return setUpClients(setup, chosen, url, request.yes);
}

int runAgentCommand(const QStringList& arguments) {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::optional<VoiceAgent> wanted;
    if (!arguments.isEmpty() && !(wanted = voiceAgentFromRaw(arguments.front()))) {
        err(QStringLiteral("no voice agent called %1; NAME is one of: %2")
                .arg(arguments.front(), knownAgentNames()));
        return 2;
    }
    // Installed: on the PATH the agents run with, the login shell's.
    const LoginShell::Probe shell = await<LoginShell::Probe>([&](QObject* c, auto d) {
        LoginShell::probe(LoginShell::userShell(environment), environment, 15s,
                          ProcessRunner::kDefaultKillGrace, c, d);
    });
    const QString path =
        LoginShell::agentEnvironment(environment, shell.environment).value(QStringLiteral("PATH"));
    const QString home = QDir::homePath();
    QStringList installed;
    for (const VoiceAgent agent : kAllVoiceAgents) {
        if (agent != VoiceAgent::Custom && agentInstalled(agent, path, home))
            installed << rawValue(agent);
    }
    if (wanted) {
        if (!VoiceRequests::storeVoiceAgent(*wanted)) {
            err(QStringLiteral("the choice could not be saved in %1; nothing was changed.")
                    .arg(VoiceRequests::settingsFile()));
            return 1;
        }
        out(QStringLiteral("The voice agent is now %1 (%2); a running Velmora uses it from the "
                           "next request.")
                .arg(label(*wanted), rawValue(*wanted)));
        if (!agentInstalled(*wanted, path, home))
            out(QStringLiteral("%1 is not on your shell's PATH yet; install it first "
                               "(docs/voice-agents.md says how).")
                    .arg(programName(*wanted)));
        return 0;
    }
    const std::optional<VoiceAgent> stored = VoiceRequests::storedVoiceAgent();
    const std::optional<VoiceAgent> first = firstInstalledAgent(path, home);
    if (stored)
        out(QStringLiteral("Voice agent: %1 (%2).").arg(label(*stored), rawValue(*stored)));
    else if (first)
        out(QStringLiteral("Voice agent: none chosen; the first installed one is used: %1 (%2).")
                .arg(label(*first), rawValue(*first)));
    else
        out(QStringLiteral("Voice agent: none chosen, and none is installed."));
    out(installed.isEmpty()
            ? QStringLiteral("Installed: none. Install one of %1 (docs/voice-agents.md says how), "
                             "then choose it with `velmora agent NAME`.")
                  .arg(knownAgentNames())
            : QStringLiteral("Installed: %1. Choose one with `velmora agent NAME` (NAME is one "
                             "of: %2).")
                  .arg(installed.join(QStringLiteral(", ")), knownAgentNames()));
    return 0;
}

}  // namespace velmora
