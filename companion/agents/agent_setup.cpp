/*
 * Registers a velmora entry with AI coding clients, either by running the client's own command
 * line or by editing its JSON or YAML settings file. Work goes in three steps: status finds out
 * what the client holds now, plan turns that and the wanted address into a described change, and
 * apply carries out an Add or Replace plan and then checks it by asking for the status again. The
 * plan carries everything apply needs, including the old file bytes, so apply can refuse when the
 * file has changed in between. Results come back through callbacks, which are dropped if the
 * caller's context object is gone. Status and plan objects keep plain pointers to the AgentClient,
 * so it has to outlive each operation and its result.
 */
#include "companion/agents/agent_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "companion/agents/settings_file.h"
#include "companion/agents/settings_splice.h"
#include "companion/agents/terminal_text.h"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// readCheck's pattern, gooseFields and the messages spell this name out themselves, so a change
// here has to be made there as well.
const QString kServerName = QStringLiteral("velmora");
// Appended to the whole path, so settings.json is kept beside itself as
// settings.json.velmora-backup. The plan's text and applyFile both build the path this way and
// must agree.
const QString kBackupSuffix = QStringLiteral(".velmora-backup");
// Limit handed to reasonLine for the one line of client output that is quoted in a failure
// message.
constexpr qsizetype kMaxShownLine = 300;

// The line of what a client printed (its error first) that says why it failed.
QString lastLine(const ProcessRunner::Output& output) {
    // Standard output is consulted only when standard error yields no usable line.
    QString line = terminal_text::reasonLine(output.standardError, kMaxShownLine);
    return line.isEmpty() ? terminal_text::reasonLine(output.standardOutput, kMaxShownLine) : line;
}

QString seconds(std::chrono::milliseconds ms) {
    // Rounds up, so a short timeout is not shown as 0 seconds: 500 ms gives 1499 / 1000 = 1, 1500
    // ms gives 2, and exactly 2000 ms stays 2.
    return QString::number((ms.count() + 999) / 1000);
}

// Why a client run did not succeed, as one sentence; empty when it did.
QString runFailure(const AgentClient& client, const QString& commandLine,
                   const ProcessRunner::Output& output, const AgentSetupConfig& config) {
    // The order of the tests matters: a run that never started, ran out of time or was cut off for
    // its output is named as such before the exit status is looked at, because the status alone
    // would not tell the person why it ended. For a failed start, standardError holds the reason.
    if (output.status == -1) {
        // All values go into one arg() call, which fills the markers in a single pass. Chained
        // calls would treat a %3 inside an inserted value, such as an escaped character in an
        // address, as another marker.
        return QStringLiteral(
                   "%1: `%2` could not be started (%3). Check that %4 is installed and "
                   "executable.")
            .arg(client.label, commandLine,
                 terminal_text::withoutControls(output.standardError).trimmed(),
                 client.programs.front());
    }
    if (output.timedOut) {
        return QStringLiteral(
                   "%1: `%2` did not finish within %3 seconds and was stopped. Run it "
                   "in a terminal to see what it waits for.")
            .arg(client.label, commandLine, seconds(config.timeout));
    }
    if (output.outputCapped) {
        return QStringLiteral(
                   "%1: `%2` printed more than %3 KiB and was stopped. Run it in a "
                   "terminal to see why.")
            .arg(client.label, commandLine, QString::number(config.maxOutputBytes / 1024));
    }
    if (output.status != 0) {
        // The quoted line is optional: with one the sentence ends in a colon and the line, without
        // one it ends in a plain full stop.
        const QString line = lastLine(output);
        return QStringLiteral("%1: `%2` failed with status %3%4")
            .arg(client.label, commandLine, QString::number(output.status),
                 line.isEmpty() ? QStringLiteral(".")
                                : QStringLiteral(": ") + terminal_text::sentence(line));
    }
    return {};
}

std::optional<QString> firstURL(const QString& text) {
    // Stops at white space, quotes, angle brackets, a comma or a closing parenthesis, so an
    // address printed inside brackets or in a list comes out without the punctuation after it.
    static const QRegularExpression kURL(QStringLiteral(R"(https?://[^\s"'<>,)]+)"));
    const auto match = kURL.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

// What the client says of its entry besides the address: disabled (Gemini CLI: "Blocked" by its
// allow or exclude lists), not connected, or fine.
void readHealth(const QString& text, ClientStatus& status) {
    // Matching runs on a lower-case copy, while the words kept for the person are cut from the
    // original text at the same offsets, so "✘ Failed to connect" is quoted with its capital.
    const QString lower = text.toLower();
    static const QRegularExpression kDisabled(
        QStringLiteral(R"(\bdisabled\b|\bblocked\b|enabled:\s*false)"));
    // The mark with the words after it when there are words ("✘ Failed to connect").
    static const QRegularExpression kNotConnected(QStringLiteral(
        R"((?:[✘✗]\s*)?(?:failed to connect|disconnected|not connected|connection (?:failed|refused))|✘|✗)"));
    // Tries one pattern and, on a match, also stores the matched words in status.healthWords,
    // which healthAdvice quotes later.
    const auto word = [&](const QRegularExpression& re) {
        const auto match = re.match(lower);
        if (!match.hasMatch())
            return false;
        status.healthWords = text.mid(match.capturedStart(), match.capturedLength());
        return true;
    };
    // Disabled is tried first and wins when both patterns would match, since a switched-off entry
    // needs different advice from one that cannot connect. With no match the health given in
    // status stays as it was.
    if (word(kDisabled))
        status.health = ClientStatus::Health::Disabled;
    else if (word(kNotConnected))
        status.health = ClientStatus::Health::NotConnected;
}

// What a client's check printed: where "velmora" points, absent, or a problem.
ClientStatus readCheck(const AgentClient& client, const ProcessRunner::Output& output,
                       const QString& commandLine, const AgentSetupConfig& config,
                       ClientStatus status) {
    // The line break between the two streams keeps the last line of standard output from running
    // into the first line of standard error, which would upset the line-by-line search below.
    const QString all = terminal_text::withoutControls(output.standardOutput + QLatin1Char('\n') +
                                                       output.standardError);
    // A client asked for one entry by name may report a missing entry by failing, so this has to
    // come before runFailure, which would turn the same exit status into a problem. Status -1 (not
    // started), timed-out and cut-off runs are left out because their output proves nothing about
    // the entry.
    if (client.checkIsGet && output.status > 0 && !output.timedOut && !output.outputCapped) {
        const QString lower = all.toLower();
        for (const char* absent : {"not found", "no mcp server", "does not exist", "no server"}) {
            if (lower.contains(QLatin1String(absent))) {
                status.state = ClientStatus::State::Absent;
                return status;
            }
        }
    }
    // Unknown always comes with a problem text here; plan shows that text and refuses, rather than
    // taking a failed check for a missing entry and adding a second one.
    if (QString failure = runFailure(client, commandLine, output, config); !failure.isEmpty()) {
        status.state = ClientStatus::State::Unknown;
        status.problem = failure;
        return status;
    }
    if (client.checkIsGet) {
        // For a check by name, a successful run is itself the proof that the entry exists. If no
        // address is printed the url stays empty, which differs from the wanted address, so plan
        // offers a replacement.
        status.state = ClientStatus::State::Registered;
        status.url = firstURL(all).value_or(QString());
        readHealth(all, status);
        return status;
    }
    // Matches the name only as a whole word, with hyphens and underscores counted as part of a
    // word: "velmora: ..." matches, while "velmora-dev" and "my_velmora" are other servers.
    static const QRegularExpression kName(QStringLiteral(R"((^|[^\w-])velmora([^\w-]|$))"));
    // Gemini CLI's words when it lists servers without checking them.
    static const QRegularExpression kUntrusted(
        QStringLiteral(R"(disabled because this folder is untrusted)"),
        QRegularExpression::CaseInsensitiveOption);
    // The check lists all servers, so address and health are read from the matching line alone;
    // another server's address or failure must not be credited to velmora. The first matching line
    // decides.
    for (const QString& line : all.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (kName.match(line).hasMatch()) {
            status.state = ClientStatus::State::Registered;
            status.url = firstURL(line).value_or(QString());
            readHealth(line, status);
            // This notice is about the whole listing and may stand on another line, hence the
            // search in all the output. It contains the word "disabled", so it overrides whatever
            // readHealth made of the line.
            if (const auto untrusted = kUntrusted.match(all); untrusted.hasMatch()) {
                status.health = ClientStatus::Health::Unchecked;
                status.healthWords = untrusted.captured(0);
            }
            return status;
        }
    }
    // The list was printed successfully and no line names velmora, which is what separates Absent
    // from Unknown.
    status.state = ClientStatus::State::Absent;
    return status;
}

// --- settings files ---------------------------------------------------------------------------

const QString kByHand = QStringLiteral(" Add the velmora entry by hand (docs/mcp.md shows it).");

// The entry each JSON client's documentation gives for an HTTP server.
Json entryFor(const AgentClient& client, const QString& url) {
    // The JSON type used here keeps keys in the order they are inserted, so the entry is written
    // and shown with its keys in the order given below.
    const std::string u = url.toStdString();
    if (client.id == QLatin1String("opencode"))
        return Json{{"type", "remote"}, {"url", u}, {"enabled", true}};
    if (client.id == QLatin1String("vscode"))
        return Json{{"type", "http"}, {"url", u}};
    Json entry = Json::object();
    // The key for the address differs between clients. It is the same urlKey that fileStatus reads
    // the address back from, so a written entry is found again.
    entry[client.urlKey.toStdString()] = u;
    return entry;
}

// goose's extension entry for an HTTP server.
splice::YamlFields gooseFields(const QString& url) {
    // The values are finished YAML text, not strings to be encoded: true, {} and [] stand as
    // written. Only the address comes from outside, so it alone is quoted through yamlString.
    return {{"enabled", "true"}, {"type", "streamable_http"},
            {"name", "velmora"}, {"uri", splice::yamlString(url)},
            {"envs", "{}"},      {"env_keys", "[]"},
            {"headers", "{}"},   {"timeout", "300"}};
}

// The keys of the servers object in this file: the table's, and for opencode files in its newer
// layout ("mcp": {"servers": {...}}) one more.
QStringList serversPath(const AgentClient& client, const QByteArray& text) {
    QStringList keys = client.serversKeys;
    if (client.id == QLatin1String("opencode")) {
        // Looks for a "servers" key directly under the table's keys and goes one level deeper only
        // if its value is an object. With the table's keys being "mcp", the result is "mcp",
        // "servers" for the newer layout and just "mcp" otherwise. Reading and editing both use
        // this function, so they address the same object.
        const splice::Entry servers =
            splice::jsonEntry(text, keys, QStringLiteral("servers"), QString());
        if (servers.found && servers.value.startsWith('{'))
            keys << QStringLiteral("servers");
    }
    return keys;
}

QString quotedPath(const QStringList& keys) {
    // Gives, for example, "mcp" → "servers" → "velmora", each key in its own quotes.
    QStringList shown;
    for (const QString& key : keys)
        shown << QLatin1Char('"') + key + QLatin1Char('"');
    return shown.join(QStringLiteral(" → "));
}

// Why a settings file cannot be read or edited, as a sentence; `byHand` says what to add by hand.
QString problemText(const AgentClient& client, const QString& path, const splice::Problem& p,
                    const QString& byHand) {
    using Kind = splice::Problem::Kind;
    // The same problem kinds serve both file formats; this flag picks the wording, and for
    // Unsupported also the meaning.
    const bool yaml = client.registration == Registration::YamlFile;
    switch (p.kind) {
        case Kind::None:
            break;
        case Kind::Invalid:
            // These texts already say to add the entry by hand, so byHand is not appended and the
            // advice does not appear twice.
            return yaml ? QStringLiteral(
                              "%1: %2 is not valid YAML; Velmora left it alone. Fix it, or add "
                              "the velmora extension by hand.")
                              .arg(client.label, path)
                        : QStringLiteral(
                              "%1: %2 is not a valid JSON object (comments and trailing commas "
                              "are not JSON); Velmora left it alone. Fix it, or add the velmora "
                              "entry by hand.")
                              .arg(client.label, path);
        case Kind::TooDeep:
            return QStringLiteral(
                       "%1: %2 is too deeply nested to edit safely; Velmora left it "
                       "alone.")
                       .arg(client.label, path) +
                   byHand;
        case Kind::NotObject:
            // An empty key means that the top level of the file is at fault, not a named part of
            // it.
            if (p.key.isEmpty())
                return QStringLiteral(
                           "%1: %2 does not hold a YAML mapping; Velmora left it "
                           "alone.")
                    .arg(client.label, path);
            return QStringLiteral("%1: in %2, \"%3\" is not %4; Velmora left the file alone.")
                .arg(client.label, path, p.key,
                     yaml ? QStringLiteral("a mapping") : QStringLiteral("an object"));
        // With the same key twice, an edit could land in the copy the client ignores, so the
        // person has to choose first.
        case Kind::Duplicate:
            return QStringLiteral(
                       "%1: in %2, \"%3\" appears more than once, so which one counts is "
                       "unclear; Velmora left the file alone. Keep one of them and run the "
                       "set-up again.")
                       .arg(client.label, path, p.key) +
                   byHand;
        case Kind::Unsupported:
            if (!yaml)  // the splice could not read back what it wrote
                return QStringLiteral(
                           "%1: %2 could not be edited without changing more than "
                           "its own entry; Velmora left it alone.")
                           .arg(client.label, path) +
                       byHand;
            // For YAML this is a matter of notation: the text can be read, but the entry cannot be
            // changed in place. An empty key again stands for the top level.
            return QStringLiteral(
                       "%1: in %2, %3 is written in a form Velmora cannot change without "
                       "rewriting more than its own entry (flow style, anchors, aliases, tags "
                       "or more than one document); Velmora left the file alone.")
                       .arg(client.label, path,
                            p.key.isEmpty() ? QStringLiteral("the top level")
                                            : QLatin1Char('"') + p.key + QLatin1Char('"')) +
                   byHand;
    }
    // Reached only for Kind::None, so an empty text means there is no problem to report.
    return {};
}

QString describeEntry(const QByteArray& serialised) {
    return QString::fromUtf8(serialised).trimmed();
}

// The change a file client's plan makes: the new text and how it is described, or a problem.
struct FileChange {
    // Holds either the new file text or the problem that prevented the edit; filePlan tests the
    // problem before it uses the text.
    splice::Edit edit;
    // Where the entry goes, as quoted keys that include the server name.
    QString keysText;
    // The entry on one line, shown in the plan and reused in byHand.
    QString entryText;
    // A sentence with the exact entry to add, appended to a problem text when the file cannot be
    // edited.
    QString byHand;
};

FileChange fileChange(const AgentClient& client, const QString& url, const QByteArray& bytes) {
    FileChange change;
    if (client.registration == Registration::YamlFile) {
        // The same fields feed the description and the edit, so what the person is shown is what
        // gets written.
        const splice::YamlFields fields = gooseFields(url);
        QStringList shown;
        for (const auto& [key, value] : fields)
            shown << QString::fromUtf8(key + ": " + value);
        change.entryText = QLatin1Char('{') + shown.join(QStringLiteral(", ")) + QLatin1Char('}');
        // The YAML client has a single top-level key above its entries, so only the first of
        // serversKeys is used, in fileStatus as well.
        change.keysText = quotedPath({client.serversKeys.front(), kServerName});
        change.byHand = QStringLiteral(" Add it by hand under %1: velmora: %2")
                            .arg(client.serversKeys.front(), change.entryText);
        change.edit = splice::yamlSetEntry(bytes, client.serversKeys.front(), kServerName, fields,
                                           client.urlKey);
        return change;
    }
    // The path depends on the file's present layout and so has to be worked out from the bytes
    // that are about to be edited.
    const QStringList path = serversPath(client, bytes);
    const Json entry = entryFor(client, url);
    // Indent -1 puts the entry on one line. The replace handler puts a substitute character in
    // place of invalid UTF-8, where the default handler would throw an exception.
    change.entryText =
        QString::fromStdString(entry.dump(-1, ' ', false, Json::error_handler_t::replace));
    change.keysText = quotedPath(path + QStringList{kServerName});
    // Filled in before the edit is tried, because it is needed exactly when the edit fails.
    change.byHand = QStringLiteral(" Add it by hand to %1: \"velmora\": %2")
                        .arg(quotedPath(path), change.entryText);
    change.edit = splice::jsonSetEntry(bytes, path, kServerName, entry);
    return change;
}

// What a file client's plan will change, for people.
QString describeFileChange(const SetupPlan& plan, const FileChange& change) {
    // Reads action, fileExists, filePath and before from the plan, so filePlan has to set all of
    // these before it asks for the description.
    const AgentClient& client = *plan.client;
    const QString entry = describeEntry(change.entryText.toUtf8());
    QString what =
        plan.action == SetupPlan::Action::Replace
            ? QStringLiteral("%1: velmora points to %2; in %3, %4 will be replaced by:\n  %5\n")
                  .arg(client.label,
                       plan.before.url.isEmpty() ? QStringLiteral("another address")
                                                 : plan.before.url,
                       plan.filePath, change.keysText, entry)
            : QStringLiteral("%1: in %2, %3 will be set to:\n  %4\n")
                  .arg(client.label, plan.filePath, change.keysText, entry);
    // The backup is promised only for an existing file, matching applyFile, which writes none when
    // it creates the file.
    what += plan.fileExists ? QStringLiteral(
                                  "Every other entry stays; the file as it is now is "
                                  "kept as %1.")
                                  .arg(plan.filePath + kBackupSuffix)
                            : QStringLiteral("The file does not exist yet and will be created.");
    return what;
}

}  // namespace

AgentSetup::AgentSetup(AgentSetupConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)) {
    // Tests m_config and not the parameter, which has been moved from by now. Afterwards
    // xdgConfigHome is filled in, and resolve can use it without a fallback of its own.
    if (m_config.xdgConfigHome.isEmpty())
        m_config.xdgConfigHome = QDir(m_config.home).filePath(QStringLiteral(".config"));
}

QString AgentSetup::resolve(PathBase base, const QString& relative) const {
    return QDir(base == PathBase::Home ? m_config.home : m_config.xdgConfigHome).filePath(relative);
}

ClientDetection AgentSetup::detect(const AgentClient& client) const {
    ClientDetection d;
    // Program names are the outer loop, so the first name found in any folder of the path is
    // preferred to a later name, even one that sits in an earlier folder.
    for (const QString& name : client.programs) {
        for (const QString& dir : m_config.searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            const QFileInfo candidate(QDir(dir).filePath(name));
            if (!candidate.isFile())
                continue;
            if (candidate.isExecutable()) {
                d.program = candidate.absoluteFilePath();
                d.detected = true;
                return d;
            }
            // A file that cannot be executed does not end the search, since a later folder may
            // hold a usable one. The first such file is remembered so that commandStatus can say
            // "not executable" instead of "not on PATH".
            if (d.notExecutable.isEmpty())
                d.notExecutable = candidate.absoluteFilePath();
        }
    }
    // Without a program, the client's settings folder still counts as detected. That is enough for
    // clients set up through a file; clients set up by command also need d.program, which stays
    // empty here.
    d.detected = QFileInfo(resolve(client.folderBase, client.folder)).isDir();
    return d;
}

void AgentSetup::runClient(const AgentClient& client, const QString& program,
                           const QStringList& arguments,
                           std::function<void(ProcessRunner::Output)> done) {
    QProcessEnvironment environment = m_config.environment;
    // The client gets the same search path that detect used, so helper programs it starts are
    // looked up in the same folders. The client's own variables are inserted afterwards and win
    // over both this and the inherited environment.
    environment.insert(QStringLiteral("PATH"), m_config.searchPath);
    for (const auto& [name, value] : client.environment)
        environment.insert(name, value);
    ProcessRunner::Request request;
    request.executable = program;
    request.arguments = arguments;
    request.environment = environment;
    // Out of any project folder, whose own settings some clients would read or change.
    if (QFileInfo(m_config.workingDirectory).isDir())
        request.workingDirectory = m_config.workingDirectory;
    else if (QFileInfo(m_config.home).isDir())
        request.workingDirectory = m_config.home;
    request.timeout = m_config.timeout;
    request.killGrace = m_config.killGrace;
    request.maxOutputBytes = m_config.maxOutputBytes;
    ProcessRunner::run(std::move(request), this, std::move(done));
}

void AgentSetup::status(const AgentClient& client, QObject* context,
                        std::function<void(ClientStatus)> done) {
    ClientStatus status;
    // Keeps the address of the caller's object, not a copy; healthAdvice reads it later.
    status.client = &client;
    status.detection = detect(client);
    // Wraps the callback so that it runs only while context exists. Every path below, and the plan
    // built on top of this method, goes through this guard.
    auto finish = [caller = QPointer<QObject>(context), done = std::move(done)](ClientStatus s) {
        if (caller)
            done(std::move(s));
    };
    if (client.registration != Registration::Command) {
        // The file is read right here, but the result is delivered from the event loop, so the
        // callback does not run before status has returned. The queued call is tied to this object
        // and is dropped if it is destroyed first.
        QMetaObject::invokeMethod(
            this, [finish, s = fileStatus(client, status)] { finish(s); }, Qt::QueuedConnection);
        return;
    }
    commandStatus(client, status, std::move(finish));
}

void AgentSetup::commandStatus(const AgentClient& client, ClientStatus status,
                               std::function<void(ClientStatus)> done) {
    // A client may be detected by its settings folder alone and still have no program to run.
    // Nothing can be asked of it then, so the state is Unknown with a reason.
    if (status.detection.program.isEmpty()) {
        status.state = ClientStatus::State::Unknown;
        status.problem = status.detection.notExecutable.isEmpty()
                             ? QStringLiteral(
                                   "%1: the program %2 is not on your shell's PATH. Install %1, or "
                                   "add its folder to PATH in your shell's start-up file.")
                                   .arg(client.label, client.programs.front())
                             : QStringLiteral(
                                   "%1: %2 is not executable. Make it executable (chmod +x) or "
                                   "install %1 again.")
                                   .arg(client.label, status.detection.notExecutable);
        QMetaObject::invokeMethod(
            this, [done = std::move(done), status] { done(status); }, Qt::QueuedConnection);
        return;
    }
    // This line is for people to read and repeat, so it uses the plain program name; the run
    // itself uses the absolute path found by detect.
    const QString commandLine = shellCommand(client.programs.front(), client.checkArguments);
    runClient(
        client, status.detection.program, client.checkArguments,
        [this, &client, status, commandLine, done = std::move(done)](ProcessRunner::Output output) {
            done(readCheck(client, output, commandLine, m_config, status));
        });
}

ClientStatus AgentSetup::fileStatus(const AgentClient& client, ClientStatus status) const {
    const QString path = resolve(client.fileBase, client.file);
    const settings_file::Contents read = settings_file::read(path, m_config.maxFileBytes);
    // Set ahead of the checks, so each early return that carries a problem already has the
    // matching state.
    status.state = ClientStatus::State::Unknown;
    if (read.refusal) {
        status.problem = settings_file::refusalText(client.label, read.refusal);
        return status;
    }
    // A missing settings file is no problem: it just holds no entry yet, and filePlan can propose
    // to create it.
    if (!read.exists) {
        status.state = ClientStatus::State::Absent;
        return status;
    }
    const splice::Entry entry =
        client.registration == Registration::YamlFile
            ? splice::yamlEntry(read.bytes, client.serversKeys.front(), kServerName, client.urlKey)
            : splice::jsonEntry(read.bytes, serversPath(client, read.bytes), kServerName,
                                client.urlKey);
    // Checked before entry.found, because a file that cannot be understood must not be reported as
    // having no entry.
    if (entry.problem) {
        status.problem = problemText(client, path, entry.problem, kByHand);
        return status;
    }
    status.state = entry.found ? ClientStatus::State::Registered : ClientStatus::State::Absent;
    // May be empty for an entry without the expected address key; describeFileChange then writes
    // "another address".
    status.url = entry.url;
    return status;
}

void AgentSetup::plan(const AgentClient& client, const QString& url, QObject* context,
                      std::function<void(SetupPlan)> done) {
    // A plan starts from a fresh status. The caller's context is handed on, so the guard in status
    // also covers this callback and done.
    status(client, context, [this, &client, url, done = std::move(done)](ClientStatus before) {
        SetupPlan plan;
        if (client.registration != Registration::Command) {
            plan = filePlan(client, url, before);
        } else {
            plan.client = &client;
            plan.url = url;
            plan.before = before;
            // The three lines shown to the person are built from the same argument lists that
            // applyCommand and commandStatus run.
            const QString check = shellCommand(client.programs.front(), client.checkArguments);
            const QString add =
                shellCommand(client.programs.front(), withURL(client.addArguments, url));
            const QString remove = shellCommand(client.programs.front(), client.removeArguments);
            // When it is not known whether an entry exists, neither adding nor replacing can be
            // justified, so the status problem becomes the plan's text.
            if (before.state == ClientStatus::State::Unknown) {
                plan.action = SetupPlan::Action::Refuse;
                plan.description = before.problem;
            } else if (before.state == ClientStatus::State::Registered && before.url == url) {
                // Registering again would not change what the client says of it: a switched-off
                // or unchecked entry, or one that does not connect to a running companion, is
                // the person's to mend.
                const QString advice = healthAdvice(before, m_config.endpointRunning);
                const bool waits = before.health == ClientStatus::Health::NotConnected &&
                                   !m_config.endpointRunning;
                // A fine entry leaves nothing to do, and so does one that merely waits for Velmora
                // to start. A disabled or unchecked entry, or one that fails although the endpoint
                // runs, becomes a refusal with advice.
                plan.action = advice.isEmpty() || waits ? SetupPlan::Action::Nothing
                                                        : SetupPlan::Action::Refuse;
                plan.description =
                    QStringLiteral("%1: velmora is already registered at %2")
                        .arg(client.label, url) +
                    (advice.isEmpty() ? QStringLiteral(".") : QStringLiteral(", but ") + advice);
            } else if (before.state == ClientStatus::State::Registered) {
                // Taken when the printed address is not exactly the wanted one. The comparison is
                // plain text, so even a trailing slash makes it a replacement.
                plan.action = SetupPlan::Action::Replace;
                plan.description =
                    QStringLiteral(
                        "%1: velmora points to %2; it will be replaced:\n  %3\n  %4\n"
                        "then checked with: %5")
                        .arg(client.label,
                             before.url.isEmpty() ? QStringLiteral("another address") : before.url,
                             remove, add, check);
            } else {
                plan.action = SetupPlan::Action::Add;
                plan.description = QStringLiteral(
                                       "%1: velmora will be added:\n  %2\nthen checked "
                                       "with: %3")
                                       .arg(client.label, add, check);
            }
        }
        done(std::move(plan));
    });
}

SetupPlan AgentSetup::filePlan(const AgentClient& client, const QString& url,
                               ClientStatus before) const {
    SetupPlan plan;
    plan.client = &client;
    plan.url = url;
    plan.before = before;
    plan.filePath = resolve(client.fileBase, client.file);
    // Returns with the description as the reason and leaves action at its default; the other early
    // returns for problems below do the same. The test keeps a settings file from being created
    // for a client that is not installed.
    if (!before.detection.detected) {
        plan.description = QStringLiteral(
                               "%1 was not found: neither %2 on your shell's PATH nor "
                               "the folder %3. Install %1 first.")
                               .arg(client.label, client.programs.front(),
                                    resolve(client.folderBase, client.folder));
        return plan;
    }
    if (before.state == ClientStatus::State::Unknown) {
        plan.description = before.problem;
        return plan;
    }
    if (before.state == ClientStatus::State::Registered && before.url == url) {
        plan.action = SetupPlan::Action::Nothing;
        plan.description =
            QStringLiteral("%1: velmora is already registered at %2.").arg(client.label, url);
        return plan;
    }
    // Read again because the status carries only the entry's address, while the edit needs the
    // full bytes.
    const settings_file::Contents read = settings_file::read(plan.filePath, m_config.maxFileBytes);
    settings_file::Refusal refusal = read.refusal;
    // Obstacles to writing are looked for now, so the person learns of them before agreeing to the
    // plan. The first refusal wins, and a file that does not exist skips both checks.
    if (!refusal && read.exists)
        refusal = settings_file::writeRefusal(plan.filePath);
    if (!refusal && read.exists)
        refusal = settings_file::backupRefusal(plan.filePath + kBackupSuffix);
    if (refusal) {
        plan.description = settings_file::refusalText(client.label, refusal);
        return plan;
    }
    // These two fields are the snapshot applyFile compares with the file before it writes
    // anything.
    plan.fileExists = read.exists;
    plan.oldContent = read.bytes;

    const FileChange change = fileChange(client, url, read.bytes);
    if (change.edit.problem) {
        plan.description = problemText(client, plan.filePath, change.edit.problem, change.byHand);
        return plan;
    }
    plan.newContent = change.edit.text;
    plan.action = before.state == ClientStatus::State::Registered ? SetupPlan::Action::Replace
                                                                  : SetupPlan::Action::Add;
    // Has to come last, since the text is made from the action and file fields set above.
    plan.description = describeFileChange(plan, change);
    return plan;
}

void AgentSetup::apply(const SetupPlan& plan, QObject* context,
                       std::function<void(SetupResult)> done) {
    // Callers must filter out Nothing and Refuse plans themselves; the assertion is compiled out
    // of release builds.
    Q_ASSERT(plan.action == SetupPlan::Action::Add || plan.action == SetupPlan::Action::Replace);
    auto finish = [caller = QPointer<QObject>(context), done = std::move(done)](SetupResult r) {
        if (caller)
            done(std::move(r));
    };
    if (plan.client->registration == Registration::Command)
        applyCommand(plan, std::move(finish));
    else
        applyFile(plan, std::move(finish));
}

void AgentSetup::applyCommand(const SetupPlan& plan, std::function<void(SetupResult)> done) {
    const AgentClient& client = *plan.client;
    // Runs the very program the plan's check was made with, without searching the path again.
    const QString program = plan.before.detection.program;
    const QStringList addArguments = withURL(client.addArguments, plan.url);
    const QString addLine = shellCommand(client.programs.front(), addArguments);
    // Captures copies of the plan and the callback, because it may run after applyCommand has
    // returned and the caller's plan is gone. The argument is empty for a plain add; after a
    // removal it holds a sentence saying the old entry is gone.
    auto add = [this, plan, program, addArguments, addLine, done](const QString& removed) {
        runClient(
            *plan.client, program, addArguments,
            [this, plan, addLine, removed, done](ProcessRunner::Output output) {
                if (QString failure = runFailure(*plan.client, addLine, output, m_config);
                    !failure.isEmpty()) {
                    // The text after the failure depends on that argument: when the old entry has
                    // been removed, the person is told so and given the command that puts the new
                    // one in place.
                    done({false,
                          removed.isEmpty()
                              ? failure + QStringLiteral(" Nothing was changed.")
                              : failure + QLatin1Char(' ') + removed +
                                    QStringLiteral(" Run `%1` yourself to add it.").arg(addLine)});
                    return;
                }
                // A zero exit status is not taken as proof; the result is reported only after the
                // client has been asked again.
                verify(plan,
                       removed.isEmpty()
                           ? QStringLiteral("added velmora at %1").arg(plan.url)
                           : QStringLiteral("replaced velmora (it pointed to %1) with %2")
                                 .arg(plan.before.url, plan.url),
                       done);
            });
    };
    if (plan.action != SetupPlan::Action::Replace) {
        add(QString());
        return;
    }
    // A replacement is two runs in sequence, remove and then add. The second starts from the first
    // one's callback, and a failed removal ends the work before anything is added.
    const QString removeLine = shellCommand(client.programs.front(), client.removeArguments);
    runClient(client, program, client.removeArguments,
              [this, plan, removeLine, add, done](ProcessRunner::Output output) {
                  if (QString failure = runFailure(*plan.client, removeLine, output, m_config);
                      !failure.isEmpty()) {
                      done({false, failure + QStringLiteral(" The old entry stays; nothing was "
                                                            "changed.")});
                      return;
                  }
                  add(QStringLiteral("The old velmora entry (%1) was removed already.")
                          .arg(plan.before.url));
              });
}

void AgentSetup::applyFile(const SetupPlan& plan, std::function<void(SetupResult)> done) {
    const AgentClient& client = *plan.client;
    // Refusals are found while apply is still running, so they are sent through the event loop and
    // the callback does not run inside the caller's own call.
    auto post = [this, done](SetupResult r) {
        QMetaObject::invokeMethod(
            this, [done, r] { done(r); }, Qt::QueuedConnection);
    };
    using settings_file::Refusal;
    const auto refuse = [&](Refusal refusal) {
        post({false, settings_file::refusalText(client.label, refusal)});
    };
    // The file is read afresh, as any amount of time may have passed since the plan was made.
    const settings_file::Contents now = settings_file::read(plan.filePath, m_config.maxFileBytes);
    if (now.refusal) {
        refuse(now.refusal);
        return;
    }
    // Changed since the plan was shown: what the person agreed to no longer holds.
    if (now.exists != plan.fileExists || now.bytes != plan.oldContent) {
        refuse({Refusal::Code::Changed, plan.filePath, {}, 0});
        return;
    }
    // Owner read and write only, used for a file that is created here. An existing file keeps its
    // own mode instead, while its backup gets the owner-only mode whatever the original had.
    mode_t mode = S_IRUSR | S_IWUSR;
    QString error;
    if (plan.fileExists) {
        mode = now.mode;
        const QString backup = plan.filePath + kBackupSuffix;
        // Repeats the check made in filePlan, because the backup path may have changed since then.
        if (Refusal refusal = settings_file::backupRefusal(backup)) {
            refuse(refusal);
            return;
        }
        // The backup is written before the settings file is touched. If it fails, the method stops
        // and the settings file is still as it was.
        if (!settings_file::replace(backup, plan.oldContent, S_IRUSR | S_IWUSR, &error)) {
            refuse({Refusal::Code::BackupUnwritable, backup, error, 0});
            return;
        }
    } else if (const QString folder = QFileInfo(plan.filePath).absolutePath();
               !QDir().mkpath(folder)) {
        // Reached only for a new file whose folder could not be made; mkpath creates missing
        // parents and also succeeds when the folder already exists.
        refuse({Refusal::Code::FolderUncreatable, folder, {}, 0});
        return;
    }
    // From here on the new text computed in filePlan is used as it is; the comparison above made
    // sure it was derived from the bytes now in the file.
    if (!settings_file::replace(plan.filePath, plan.newContent, mode, &error)) {
        refuse({Refusal::Code::Unsaved, plan.filePath, error, 0});
        return;
    }
    verify(plan,
           plan.action == SetupPlan::Action::Replace
               ? QStringLiteral("replaced velmora (it pointed to %1) with %2 in %3")
                     .arg(plan.before.url, plan.url, plan.filePath)
               : QStringLiteral("added velmora at %1 to %2").arg(plan.url, plan.filePath),
           std::move(done));
}

void AgentSetup::verify(const SetupPlan& plan, const QString& didWhat,
                        std::function<void(SetupResult)> finish) {
    const AgentClient& client = *plan.client;
    // This object serves as the context because finish already carries the guard for the caller's
    // own. The plan is captured by value, as the answer comes after this method has returned.
    status(
        client, this,
        [plan, didWhat, running = m_config.endpointRunning,
         finish = std::move(finish)](ClientStatus after) {
            const AgentClient& c = *plan.client;
            const QString how =
                c.registration == Registration::Command
                    ? QStringLiteral("`%1`").arg(shellCommand(c.programs.front(), c.checkArguments))
                    : QStringLiteral("reading the file back");
            // Success needs the exact address that was asked for; an entry that exists but points
            // elsewhere counts as a failed check.
            if (after.state == ClientStatus::State::Registered && after.url == plan.url) {
                if (const QString advice = healthAdvice(after, running); !advice.isEmpty()) {
                    // An entry that cannot connect while Velmora is not running is still a
                    // success, because the set-up is right and only the companion is missing. With
                    // the endpoint running, or with a disabled or unchecked entry, the same kind
                    // of message is reported as a failure.
                    const bool ok = after.health == ClientStatus::Health::NotConnected && !running;
                    finish({ok, QStringLiteral("%1: %2; %3 shows it at that address, but %4")
                                    .arg(c.label, didWhat, how, advice)});
                    return;
                }
                finish(
                    {true,
                     QStringLiteral("%1: %2, and checked it with %3.").arg(c.label, didWhat, how)});
                return;
            }
            // Says what was seen instead: the problem that stopped the check, no entry at all, or
            // an entry with another address. It is put in the middle of a sentence that supplies
            // the final full stop.
            const QString found =
                after.state == ClientStatus::State::Unknown ? after.problem
                : after.state == ClientStatus::State::Absent
                    ? QStringLiteral("it shows no velmora entry")
                    : QStringLiteral("it shows velmora at %1")
                          .arg(after.url.isEmpty() ? QStringLiteral("an address it did not print")
                                                   : after.url);
            finish({false, QStringLiteral("%1: %2, but checking with %3 failed: %4.")
                               .arg(c.label, didWhat, how, found)});
        });
    (void)client;
}

QString healthAdvice(const ClientStatus& status, bool endpointRunning) {
    // Advice makes sense only for an entry that exists, and the client is needed for its id and
    // label.
    if (status.state != ClientStatus::State::Registered || !status.client)
        return {};
    const AgentClient& c = *status.client;
    // Each text starts with "it" because callers join it after ", but ". An empty result means
    // there is nothing to mend, and callers test for that.
    switch (status.health) {
        case ClientStatus::Health::Fine:
            break;
        case ClientStatus::Health::Unchecked:
            return QStringLiteral(
                       "it did not check the entry (\"%1\"). Run `GEMINI_CLI_TRUST_WORKSPACE=true "
                       "gemini mcp list` to see whether it connects.")
                .arg(status.healthWords);
        case ClientStatus::Health::Disabled:
            // readHealth reports both "blocked" and "disabled" as Disabled, so the stored words
            // tell them apart. They keep the client's own capitals, hence the comparison without
            // regard to case.
            if (c.id == QLatin1String("gemini") &&
                status.healthWords.compare(QLatin1String("blocked"), Qt::CaseInsensitive) == 0)
                return QStringLiteral(
                           "it says \"%1\": its settings leave the server out (mcp.excluded or "
                           "mcp.allowed in ~/.gemini/settings.json, or an administrator's). Remove "
                           "velmora from mcp.excluded, or add it to mcp.allowed.")
                    .arg(status.healthWords);
            return c.id == QLatin1String("gemini")
                       // `gemini mcp enable` of Gemini CLI 0.72 finds no server at all; its
                       // `/mcp enable` and the file it keeps the switch in work.
                       ? QStringLiteral(
                             "it says \"%1\": the entry is switched off. Switch it on with "
                             "`/mcp enable velmora` in Gemini CLI, or remove \"velmora\" from "
                             "~/.gemini/mcp-server-enablement.json.")
                             .arg(status.healthWords)
                       : QStringLiteral(
                             "it says \"%1\": the entry is switched off. Switch it on in %2's "
                             "settings.")
                             .arg(status.healthWords, c.label);
        case ClientStatus::Health::NotConnected:
            // The same words from the client call for different steps: with the endpoint running
            // something stands between the two, otherwise Velmora just has to be started.
            return endpointRunning
                       ? QStringLiteral(
                             "it says \"%1\" although Velmora answers there. Check that "
                             "nothing blocks 127.0.0.1, and run `velmora status`.")
                             .arg(status.healthWords)
                       : QStringLiteral(
                             "it says \"%1\": Velmora is not running. Start it (`velmora`), "
                             "and the client connects.")
                             .arg(status.healthWords);
    }
    return {};
}

}  // namespace velmora
