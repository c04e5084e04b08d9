#pragma once
// Runs one command-line agent for one request and turns what it printed into a short reply for
// the dot display, or a failure (short upper-case display text, optional longer detail).
//
// It learns the user's login-shell PATH and the claude executable once, through
// "/bin/zsh -ilc" with a small probe script, and keeps both for its lifetime (a cached claude
// that stops being executable is looked up again). Before every run it rewrites mcp.json in the
// data folder. Agents run in the data folder with the companion's environment, PATH replaced by
// the login shell's: Claude Code directly with the question as one argument; every other agent
// as a command line through "/bin/zsh -c" that reads the question from VELMORA_PROMPT
// (voice_agent.h), so the user's words never reach a shell's parser. A command's reply file is
// deleted when its run ends.
//
// Logs each run in the category velmora.voice (voice_log.h).
//
// Ownership: one relay per companion, owned by it; runs in progress end (their programs killed)
// when the relay is destroyed.
// Thread: main (event loop) only. Every `done` is called later on the main thread (never from
// inside the call that started the run), exactly once, unless its context was destroyed first.
// Failure: runs never fail; every problem is a RelayOutcome failure.

#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "companion/agents/agents.h"
#include "companion/agents/process_runner.h"
#include "companion/voice/relay_outcome.h"

namespace velmora {

struct VoiceRelayConfig {
    // Working folder of every agent; holds mcp.json and the reply files. Must exist.
    QString dataDirectory;
    QString endpointURL;  // endpointURL(port), given to every agent
    // The companion's own environment, the base of every run's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Where ~/.local/bin/claude and ~/.claude/local/claude are looked for.
    QString homeDirectory;
    // The shell asked once for the person's environment; empty: their login shell.
    QString loginShell;
    // Gemini CLI's system settings file; while it exists a Gemini run keeps it (agents.h).
    QString geminiSystemSettings = QString::fromLatin1(kGeminiSystemSettings);

    std::chrono::milliseconds probeTimeout{15000};
    std::chrono::milliseconds claudeTimeout{90000};
    std::chrono::milliseconds commandTimeout{120000};
    std::chrono::milliseconds killGrace = ProcessRunner::kDefaultKillGrace;
};

// One request as the companion's settings describe it.
struct VoiceRequest {
    QString question;
    VoiceAgent agent = VoiceAgent::Claude;
    bool fast = false;      // Claude Code only: the faster model
    QString customCommand;  // VoiceAgent::Custom only, as stored (trimmed here)
};

class VoiceRelay final : public QObject {
    Q_OBJECT

  public:
    using Done = std::function<void(RelayOutcome)>;
    // Names one run started by run(); 0 for none.
    using RunId = quint64;

    explicit VoiceRelay(VoiceRelayConfig config, QObject* parent = nullptr);
    ~VoiceRelay() override;
    Q_DISABLE_COPY_MOVE(VoiceRelay)

    // The most of an agent's reply `velmora ask` prints, in bytes of UTF-8.
    static constexpr qint64 kMaxAgentReplyBytes = 64 * 1024;
    // The most an agent may print (both outputs together) before it is stopped.
    static constexpr qint64 kMaxAgentOutputBytes = 4 << 20;

    // True while a run started by run() is in progress.
    bool busy() const { return m_busy; }

    // The companion's entry: one agent at a time. While another run is in progress: failure
    // "BUSY" at once. A custom agent with a blank command: failure "SET A VOICE COMMAND ON YOUR
    // COMPUTER" with its detail. Otherwise busy() until the run ends, then `done` with its outcome.
    // busy() is false again by the time `done` is called, even when the context is gone.
    // Returns the run's id, or 0 when `done` was answered at once.
    RunId run(const VoiceRequest& request, QObject* context, Done done);

    // Cancels the run `id` if it is still in progress: its processes end as at a time-out
    // (SIGTERM, SIGKILL after the grace), busy() is false at once so that another run can
    // start, and `done` gets the failure "CANCELLED" (later, from the event loop). Nothing
    // happens for a run that has ended.
    void cancel(RunId id);

    // One Claude Code run (question as the prompt argument, the instructions as its system
    // prompt), limited to claudeTimeout. Does not touch busy().
    void runClaude(const QString& question, bool fast, QObject* context, Done done);
    // One command line through zsh with the four VELMORA_ variables, limited to
    // commandTimeout. Does not touch busy().
    void runCommand(const QString& commandLine, const QString& question, VoiceAgent agent,
                    QObject* context, Done done);

    // The claude executable: cached, or found by the login-shell probe (which also learns the
    // shell's PATH) and then the usual install places. Absent when there is none.
    void findClaude(QObject* context, std::function<void(std::optional<QString>)> done);
    std::optional<QString> claudePath() const { return m_claudePath; }
    // The PATH agents run with, once the login shell was asked.
    std::optional<QString> shellPath() const {
        if (!m_shellEnvironment)
            return std::nullopt;
        return agentEnvironment().value(QStringLiteral("PATH"));
    }

    // Writes mcp.json for the endpoint into the data folder; its path, or absent on failure.
    std::optional<QString> writeMCPConfig() const;
    // Writes `json` as the data folder's file `name`; its path, or absent on failure.
    std::optional<QString> writeDataFile(const QString& name, const QByteArray& json) const;

    // How a finished run reads: time-out, not found (127), other failures, or the reply (from
    // the reply file when it has text, else standard output; grok's last line).
    // A missing program (127) is named: the one zsh names, the agent's, or the first word of
    // `commandLine`.
    static RelayOutcome outcome(const ProcessRunner::Output& output, VoiceAgent agent,
                                const std::optional<QString>& replyFile,
                                const QString& commandLine = {});
    // The failure for a non-zero status: the last line of what the program printed (or
    // "<label> exited with status N"), with the sign-in hint when it reads like one.
    static RelayOutcome failureText(int status, const QString& standardOutput,
                                    const QString& standardError, VoiceAgent agent);
    // Markdown marks removed, white space collapsed and trimmed, at most 160 user-perceived
    // characters (longer: the first 157 and "...").
    static QString cleanReply(const QString& text);

  private:
    // The run in progress, as far as cancelling it needs.
    struct CurrentRun {
        RunId id = 0;
        bool cancelled = false;
        ProcessRunner::Cancel stop;  // ends the process it is waiting for
        QPointer<QObject> caller;
        Done done;
    };

    void continueCommand(const QString& commandLine, const QString& question, VoiceAgent agent,
                         const Done& finish, const std::shared_ptr<CurrentRun>& current);
    void post(QObject* context, Done done, RelayOutcome outcome);
    QProcessEnvironment agentEnvironment() const;

    VoiceRelayConfig m_config;
    std::optional<QString> m_claudePath;
    // The login shell's variables once asked (empty when it did not answer).
    std::optional<QProcessEnvironment> m_shellEnvironment;
    bool m_busy = false;
    std::shared_ptr<CurrentRun> m_current;  // set while a run started by run() is in progress
    RunId m_lastRunId = 0;
};

}  // namespace velmora
