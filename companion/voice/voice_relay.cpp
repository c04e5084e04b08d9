#include "companion/voice/voice_relay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <utility>

#include "companion/agents/login_shell.h"
#include "companion/agents/terminal_text.h"
#include "companion/voice/voice_log.h"

namespace velmora {
namespace {

const QString kZsh = QStringLiteral("/bin/zsh");

constexpr int kMaxReplyCharacters = 160;
constexpr int kCutReplyCharacters = 157;

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isExecutable();
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Lines split at line feeds, empty ones dropped.
QStringList linesOf(const QString& text) {
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool readsLikeSignIn(const QString& standardOutput, const QString& standardError) {
    // The last three are how Gemini CLI, Copilot CLI and goose say that nobody signed in (no key,
    // no token, no provider chosen yet).
    static const QLatin1String kWords[] = {
        QLatin1String("authenticate"),
        QLatin1String("oauth"),
        QLatin1String("/login"),
        QLatin1String("not logged in"),
        QLatin1String("not signed in"),
        QLatin1String("invalid api key"),
        QLatin1String("auth method"),
        QLatin1String("no authentication information"),
        QLatin1String("no provider configured"),
    };
    const QString all = (standardError + standardOutput).toLower();
    for (const auto& word : kWords) {
        if (all.contains(word))
            return true;
    }
    return false;
}

// The person's Codex MCP servers, to be switched off for a voice run ($CODEX_HOME/config.toml,
// else ~/.codex/config.toml).
QString codexOptions(const QProcessEnvironment& environment) {
    QString home = environment.value(QStringLiteral("CODEX_HOME"));
    if (home.isEmpty())
        home = QDir(environment.value(QStringLiteral("HOME"), QDir::homePath()))
                   .filePath(QStringLiteral(".codex"));
    QFile file(QDir(home).filePath(QStringLiteral("config.toml")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return codexServerOptions(file.read(kMaxCodexConfigBytes));
}

}  // namespace

VoiceRelay::VoiceRelay(VoiceRelayConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)) {
    if (m_config.homeDirectory.isEmpty())
        m_config.homeDirectory = QDir::homePath();
    if (m_config.loginShell.isEmpty())
        m_config.loginShell = LoginShell::userShell(m_config.environment);
}

VoiceRelay::~VoiceRelay() = default;

VoiceRelay::RunId VoiceRelay::run(const VoiceRequest& request, QObject* context, Done done) {
    if (m_busy) {
        post(context, std::move(done), RelayOutcome::failure(QStringLiteral("BUSY")));
        return 0;
    }
    QString commandLine;
    if (request.agent == VoiceAgent::Custom) {
        commandLine = request.customCommand.trimmed();
        if (commandLine.isEmpty()) {
            post(context, std::move(done),
                 RelayOutcome::failure(
                     QStringLiteral("SET A VOICE COMMAND ON YOUR COMPUTER"),
                     QStringLiteral("Custom command is empty. Set it in the Velmora menu.")));
            return 0;
        }
    } else if (request.agent != VoiceAgent::Claude) {
        commandLine = fixedCommandLine(request.agent).value_or(QString());
    }

    m_busy = true;
    auto current = std::make_shared<CurrentRun>();
    current->id = ++m_lastRunId;
    current->caller = context;
    current->done = std::move(done);
    m_current = current;
    // The relay is the context of its own runs, so that busy is cleared even when the
    // caller's context went away. A cancelled run was answered when it was cancelled, and
    // busy() may belong to the next one by now.
    Done finish = [this, current](RelayOutcome outcome) {
        if (current->cancelled)
            return;
        m_busy = false;
        m_current.reset();
        if (current->caller)
            current->done(std::move(outcome));
    };
    if (request.agent == VoiceAgent::Claude)
        runClaude(request.question, request.fast, this, std::move(finish));
    else
        runCommand(commandLine, request.question, request.agent, this, std::move(finish));
    return current->id;
}

void VoiceRelay::cancel(RunId id) {
    if (!m_current || m_current->id != id)
        return;
    const auto current = std::exchange(m_current, nullptr);
    current->cancelled = true;
    m_busy = false;
    qCInfo(lcVoice, "relay: run cancelled");
    if (current->stop)
        current->stop();
    if (current->caller)
        post(current->caller, std::move(current->done),
             RelayOutcome::failure(QStringLiteral("CANCELLED")));
}

void VoiceRelay::runClaude(const QString& question, bool fast, QObject* context, Done done) {
    qCInfo(lcVoice, "relay: finding claude");
    Done finish = [caller = QPointer<QObject>(context), done = std::move(done)](RelayOutcome o) {
        if (caller)
            done(std::move(o));
    };
    findClaude(this,
               [this, question, fast, finish, current = m_current](std::optional<QString> path) {
                   if (current && current->cancelled)
                       return;
                   if (!path) {
                       finish(RelayOutcome::failure(QStringLiteral("CLAUDE CLI NOT FOUND")));
                       return;
                   }
                   const auto config = writeMCPConfig();
                   if (!config) {
                       finish(RelayOutcome::failure(QStringLiteral("CAN'T WRITE MCP CONFIG")));
                       return;
                   }
                   QStringList arguments = {QStringLiteral("-p"),
                                            question,
                                            QStringLiteral("--mcp-config"),
                                            *config,
                                            QStringLiteral("--strict-mcp-config"),
                                            QStringLiteral("--tools"),
                                            QString(),
                                            QStringLiteral("--allowedTools"),
                                            QStringLiteral("mcp__velmora"),
                                            QStringLiteral("--append-system-prompt"),
                                            agentInstructions(),
                                            QStringLiteral("--output-format"),
                                            QStringLiteral("text")};
                   if (fast)
                       arguments << QStringLiteral("--model") << QStringLiteral("haiku");

                   qCInfo(lcVoice, "relay: running %s", qUtf8Printable(*path));
                   auto stop = ProcessRunner::run(
                       {*path, arguments, agentEnvironment(), m_config.dataDirectory,
                        m_config.claudeTimeout, m_config.killGrace, kMaxAgentOutputBytes},
                       this, [finish](ProcessRunner::Output output) {
                           qCInfo(lcVoice, "relay: claude exited %d timedOut=%s", output.status,
                                  boolText(output.timedOut));
                           finish(outcome(output, VoiceAgent::Claude, std::nullopt));
                       });
                   if (current)
                       current->stop = std::move(stop);
               });
}

void VoiceRelay::runCommand(const QString& commandLine, const QString& question, VoiceAgent agent,
                            QObject* context, Done done) {
    Done finish = [caller = QPointer<QObject>(context), done = std::move(done)](RelayOutcome o) {
        if (caller)
            done(std::move(o));
    };
    if (m_shellEnvironment) {
        // Through the event loop like every other ending, so that `done` is never called from
        // inside this call.
        QMetaObject::invokeMethod(
            this,
            [this, commandLine, question, agent, finish, current = m_current] {
                continueCommand(commandLine, question, agent, finish, current);
            },
            Qt::QueuedConnection);
        return;
    }
    // Only for the login shell's environment; the claude path is not used here.
    findClaude(this, [this, commandLine, question, agent, finish,
                      current = m_current](std::optional<QString>) {
        continueCommand(commandLine, question, agent, finish, current);
    });
}

void VoiceRelay::continueCommand(const QString& commandLine, const QString& question,
                                 VoiceAgent agent, const Done& finish,
                                 const std::shared_ptr<CurrentRun>& current) {
    if (current && current->cancelled)
        return;
    const auto config = writeMCPConfig();
    if (!config) {
        finish(RelayOutcome::failure(QStringLiteral("CAN'T WRITE MCP CONFIG")));
        return;
    }
    // Not created here: the agent creates it if it answers through it.
    const QString replyFile =
        QDir(m_config.dataDirectory)
            .filePath(QStringLiteral("reply-") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                      QStringLiteral(".txt"));

    QProcessEnvironment environment = agentEnvironment();
    environment.insert(QStringLiteral("VELMORA_PROMPT"), commandPrompt(question));
    environment.insert(QStringLiteral("VELMORA_MCP_URL"), m_config.endpointURL);
    environment.insert(QStringLiteral("VELMORA_MCP_CONFIG"), *config);
    environment.insert(QStringLiteral("VELMORA_REPLY_FILE"), replyFile);
    if (agent == VoiceAgent::Codex)
        environment.insert(QStringLiteral("VELMORA_CODEX_OPTIONS"), codexOptions(environment));
    // Gemini CLI's own tools are left out by a system settings file of Velmora's, unless the
    // person's environment names one or the system's own is there: those stay in force.
    if (agent == VoiceAgent::Gemini &&
        !environment.contains(QStringLiteral("GEMINI_CLI_SYSTEM_SETTINGS_PATH")) &&
        !QFileInfo::exists(m_config.geminiSystemSettings)) {
        const auto settings =
            writeDataFile(QStringLiteral("gemini-settings.json"), geminiRunSettingsJson());
        if (!settings) {
            finish(RelayOutcome::failure(QStringLiteral("CAN'T WRITE MCP CONFIG")));
            return;
        }
        environment.insert(QStringLiteral("GEMINI_CLI_SYSTEM_SETTINGS_PATH"), *settings);
    }

    const QString raw = rawValue(agent);
    qCInfo(lcVoice, "relay: running %s command", qUtf8Printable(raw));
    auto stop = ProcessRunner::run(
        {kZsh,
         {QStringLiteral("-c"), commandLine},
         environment,
         m_config.dataDirectory,
         m_config.commandTimeout,
         m_config.killGrace,
         kMaxAgentOutputBytes},
        this, [finish, agent, raw, replyFile, commandLine](ProcessRunner::Output output) {
            qCInfo(lcVoice, "relay: %s exited %d timedOut=%s", qUtf8Printable(raw), output.status,
                   boolText(output.timedOut));
            RelayOutcome result = outcome(output, agent, replyFile, commandLine);
            QFile::remove(replyFile);
            finish(std::move(result));
        });
    if (current)
        current->stop = std::move(stop);
}

void VoiceRelay::findClaude(QObject* context, std::function<void(std::optional<QString>)> done) {
    if (m_claudePath && m_shellEnvironment && isExecutableFile(*m_claudePath)) {
        QMetaObject::invokeMethod(
            context, [done = std::move(done), path = m_claudePath] { done(path); },
            Qt::QueuedConnection);
        return;
    }
    // A cached path that stopped being executable is forgotten, so that the probe and the
    // usual places decide afresh instead of handing back a program that cannot start.
    if (m_claudePath && !isExecutableFile(*m_claudePath))
        m_claudePath.reset();

    auto stop = LoginShell::probe(
        m_config.loginShell, m_config.environment, m_config.probeTimeout, m_config.killGrace, this,
        [this, caller = QPointer<QObject>(context), done = std::move(done)](LoginShell::Probe p) {
            qCInfo(lcVoice, "relay: shell lookup in %s %s", qUtf8Printable(p.shell),
                   p.environment ? "answered" : qUtf8Printable(p.problem));
            // What a cancelled probe printed may stop half-way; a failed one is not asked again
            // and again either: the companion's own environment stands in.
            if (p.cancelled) {
                if (caller)
                    done(m_claudePath);
                return;
            }
            m_shellEnvironment = p.environment.value_or(QProcessEnvironment());
            const QString path = agentEnvironment().value(QStringLiteral("PATH"));
            if (const QString found = QStandardPaths::findExecutable(
                    QStringLiteral("claude"), path.split(QLatin1Char(':'), Qt::SkipEmptyParts));
                isExecutableFile(found))
                m_claudePath = found;
            if (!m_claudePath) {
                const QDir home(m_config.homeDirectory);
                const QString fallbacks[] = {
                    home.filePath(QStringLiteral(".local/bin/claude")),
                    home.filePath(QStringLiteral(".claude/local/claude")),
                    QStringLiteral("/opt/homebrew/bin/claude"),
                    QStringLiteral("/usr/local/bin/claude"),
                };
                for (const QString& candidate : fallbacks) {
                    if (isExecutableFile(candidate)) {
                        m_claudePath = candidate;
                        break;
                    }
                }
            }
            if (caller)
                done(m_claudePath);
        });
    // The probe belongs to the run that asked for it, and ends with it.
    if (m_current)
        m_current->stop = std::move(stop);
}

std::optional<QString> VoiceRelay::writeMCPConfig() const {
    return writeDataFile(QStringLiteral("mcp.json"), mcpConfigJson(m_config.endpointURL));
}

std::optional<QString> VoiceRelay::writeDataFile(const QString& name,
                                                 const QByteArray& json) const {
    const QString path = QDir(m_config.dataDirectory).filePath(name);
    // Replaced whole, for the user alone, and only when every step worked.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return std::nullopt;
    if (file.write(json) != json.size() || !file.commit())
        return std::nullopt;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}

namespace {

// Who zsh could not find ("zsh:1: command not found: my-agent"), else the agent's program, else
// the first word of the custom command line.
QString missingProgram(const QString& standardError, VoiceAgent agent, const QString& commandLine) {
    static const QRegularExpression kNotFound(QStringLiteral(R"(command not found: (\S+))"));
    if (const auto match = kNotFound.match(terminal_text::withoutControls(standardError));
        match.hasMatch())
        return match.captured(1);
    if (const QString program = programName(agent); !program.isEmpty())
        return program;
    const QStringList words = commandLine.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QStringLiteral("The voice command") : words.front();
}

// The reply file's text, at most kMaxAgentReplyBytes + 1 bytes of it.
QString readReplyFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(VoiceRelay::kMaxAgentReplyBytes + 1));
}

// The reply as the agent wrote it, for `velmora ask`: without control sequences, trimmed, at most
// kMaxAgentReplyBytes of UTF-8, and saying so when it was cut.
QString fullReply(const QString& text) {
    QString full = terminal_text::withoutControls(text).trimmed();
    QByteArray bytes = full.toUtf8();
    if (bytes.size() <= VoiceRelay::kMaxAgentReplyBytes)
        return full;
    bytes.truncate(VoiceRelay::kMaxAgentReplyBytes);
    // Not in the middle of a character: drop continuation bytes and the lead byte before them.
    while (!bytes.isEmpty() && (uchar(bytes.back()) & 0xC0) == 0x80)
        bytes.chop(1);
    if (!bytes.isEmpty() && uchar(bytes.back()) >= 0xC0)
        bytes.chop(1);
    return QString::fromUtf8(bytes) +
           QStringLiteral("\n[The reply was cut here: it is longer than %1 KiB.]")
               .arg(VoiceRelay::kMaxAgentReplyBytes / 1024);
}

}  // namespace

RelayOutcome VoiceRelay::outcome(const ProcessRunner::Output& output, VoiceAgent agent,
                                 const std::optional<QString>& replyFile,
                                 const QString& commandLine) {
    if (output.cancelled)
        return RelayOutcome::failure(QStringLiteral("CANCELLED"));
    if (output.timedOut)
        return RelayOutcome::failure(QStringLiteral("TIMED OUT"));
    if (output.outputCapped) {
        return RelayOutcome::failure(
            QStringLiteral("AGENT PRINTED TOO MUCH"),
            QStringLiteral("%1 printed more than %2 MiB and was stopped. Run it in a terminal to "
                           "see why.")
                .arg(label(agent), QString::number(kMaxAgentOutputBytes >> 20)));
    }
    if (output.status == 127) {
        const QString program = missingProgram(output.standardError, agent, commandLine);
        return RelayOutcome::failure(
            notFoundName(agent) + QStringLiteral(" NOT FOUND"),
            QStringLiteral("%1 wasn't found. Check it's installed and on your shell's PATH.")
                .arg(program));
    }
    if (output.status != 0)
        return failureText(output.status, output.standardOutput, output.standardError, agent);

    QString text = replyFile ? readReplyFile(*replyFile) : QString();
    if (text.trimmed().isEmpty())
        text = output.standardOutput;
    text = terminal_text::withoutControls(text);
    if (agent == VoiceAgent::Grok) {
        // Grok prints progress before its answer; the answer is the last line with text.
        const QStringList lines = linesOf(text);
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (!it->trimmed().isEmpty()) {
                text = *it;
                break;
            }
        }
    }
    const QString reply = cleanReply(text);
    if (reply.isEmpty())
        return RelayOutcome::failure(QStringLiteral("EMPTY REPLY"));
    return RelayOutcome::reply(reply, fullReply(text));
}

RelayOutcome VoiceRelay::failureText(int status, const QString& standardOutput,
                                     const QString& standardError, VoiceAgent agent) {
    QString line = terminal_text::reasonLine(standardError);
    if (line.isEmpty())
        line = terminal_text::reasonLine(standardOutput);
    if (line.isEmpty())
        line = label(agent) + QStringLiteral(" exited with status ") + QString::number(status);

    if (readsLikeSignIn(terminal_text::withoutControls(standardOutput),
                        terminal_text::withoutControls(standardError)))
        return RelayOutcome::failure(signInDisplay(agent),
                                     terminal_text::sentences({line, signInHint(agent)}));
    return RelayOutcome::failure(cleanReply(line).toUpper(), terminal_text::sentence(line));
}

QString VoiceRelay::cleanReply(const QString& text) {
    static const QRegularExpression kMarks(QStringLiteral("[*_`#>]"));
    static const QRegularExpression kWhiteSpace(QStringLiteral("\\s+"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    QString reply = text;
    reply.remove(kMarks);
    reply.replace(kWhiteSpace, QStringLiteral(" "));
    reply = reply.trimmed();

    // Counted in grapheme clusters: an emoji or an accented letter is one dot-display character
    // however many code units it takes.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, reply);
    int count = 0;
    qsizetype cut = 0;
    while (graphemes.toNextBoundary() != -1) {
        ++count;
        if (count == kCutReplyCharacters)
            cut = graphemes.position();
        if (count > kMaxReplyCharacters)
            return reply.left(cut) + QStringLiteral("...");
    }
    return reply;
}

void VoiceRelay::post(QObject* context, Done done, RelayOutcome outcome) {
    QMetaObject::invokeMethod(
        context, [done = std::move(done), outcome = std::move(outcome)] { done(outcome); },
        Qt::QueuedConnection);
}

QProcessEnvironment VoiceRelay::agentEnvironment() const {
    return LoginShell::agentEnvironment(m_config.environment, m_shellEnvironment);
}

}  // namespace velmora
