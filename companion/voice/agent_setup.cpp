#include "companion/voice/agent_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "companion/voice/settings_splice.h"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

const QString kServerName = QStringLiteral("velmora");
const QString kBackupSuffix = QStringLiteral(".velmora-backup");
constexpr qsizetype kMaxShownLine = 300;

// The last line with text of what a client printed (its error first), for a failure sentence.
QString lastLine(const ProcessRunner::Output& output) {
    for (const QString* text : {&output.standardError, &output.standardOutput}) {
        const QStringList lines = text->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            const QString line = it->trimmed();
            if (!line.isEmpty())
                return line.size() > kMaxShownLine ? line.left(kMaxShownLine) + QStringLiteral("…")
                                                   : line;
        }
    }
    return {};
}

QString seconds(std::chrono::milliseconds ms) {
    return QString::number((ms.count() + 999) / 1000);
}

// Why a client run did not succeed, as one sentence; empty when it did.
QString runFailure(const AgentClient& client, const QString& commandLine,
                   const ProcessRunner::Output& output, const AgentSetupConfig& config) {
    if (output.status == -1) {
        return QStringLiteral(
                   "%1: `%2` could not be started (%3). Check that %4 is installed and "
                   "executable.")
            .arg(client.label, commandLine, output.standardError.trimmed(),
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
        const QString line = lastLine(output);
        return QStringLiteral("%1: `%2` failed with status %3%4")
            .arg(client.label, commandLine, QString::number(output.status),
                 line.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + line);
    }
    return {};
}

std::optional<QString> firstURL(const QString& text) {
    static const QRegularExpression kURL(QStringLiteral(R"(https?://[^\s"'<>,)]+)"));
    const auto match = kURL.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

// What a client's check printed: where "velmora" points, absent, or a problem.
ClientStatus readCheck(const AgentClient& client, const ProcessRunner::Output& output,
                       const QString& commandLine, const AgentSetupConfig& config,
                       ClientStatus status) {
    const QString all = output.standardOutput + QLatin1Char('\n') + output.standardError;
    if (client.checkIsGet && output.status > 0 && !output.timedOut && !output.outputCapped) {
        const QString lower = all.toLower();
        for (const char* absent : {"not found", "no mcp server", "does not exist", "no server"}) {
            if (lower.contains(QLatin1String(absent))) {
                status.state = ClientStatus::State::Absent;
                return status;
            }
        }
    }
    if (QString failure = runFailure(client, commandLine, output, config); !failure.isEmpty()) {
        status.state = ClientStatus::State::Unknown;
        status.problem = failure;
        return status;
    }
    if (client.checkIsGet) {
        status.state = ClientStatus::State::Registered;
        status.url = firstURL(all).value_or(QString());
        return status;
    }
    static const QRegularExpression kName(QStringLiteral(R"((^|[^\w-])velmora([^\w-]|$))"));
    for (const QString& line : all.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (kName.match(line).hasMatch()) {
            status.state = ClientStatus::State::Registered;
            status.url = firstURL(line).value_or(QString());
            return status;
        }
    }
    status.state = ClientStatus::State::Absent;
    return status;
}

// --- settings files ---------------------------------------------------------------------------

struct FileRead {
    bool exists = false;
    QByteArray bytes;
    mode_t mode = 0;
    QString problem;  // a sentence; the file is left alone
};

const QString kByHand = QStringLiteral(" Add the velmora entry by hand (docs/mcp.md shows it).");

// Why the file `st` describes may not be changed, or empty.
QString fileProblem(const AgentClient& client, const QString& path, const struct stat& st,
                    qint64 maxBytes) {
    if (S_ISLNK(st.st_mode)) {
        return QStringLiteral(
                   "%1: %2 is a symbolic link; Velmora changes only a regular file, so it left "
                   "it alone.")
                   .arg(client.label, path) +
               kByHand;
    }
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1: %2 is not a regular file; nothing was changed.")
            .arg(client.label, path);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1: %2 belongs to another user; Velmora left it alone.")
                   .arg(client.label, path) +
               kByHand;
    if (st.st_size > maxBytes)
        return QStringLiteral("%1: %2 is larger than %3 KiB; Velmora left it alone.")
                   .arg(client.label, path, QString::number(maxBytes / 1024)) +
               kByHand;
    return {};
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Up to `maxBytes` + 1 bytes of an open file.
std::optional<QByteArray> readAllOf(int fd, qint64 maxBytes) {
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() <= maxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        bytes.append(buffer, qsizetype(n));
    }
    return bytes;
}

// The file as it is, or why it may not be changed. It is opened without following a link and
// checked again once open.
FileRead readSettingsFile(const AgentClient& client, const QString& path, qint64 maxBytes) {
    FileRead read;
    const QByteArray native = QFile::encodeName(path);
    const auto unreadable = [&](int error) {
        return QStringLiteral("%1: %2 cannot be read (%3); nothing was changed.")
            .arg(client.label, path, errnoText(error));
    };
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            read.problem = unreadable(errno);
        return read;
    }
    read.exists = true;
    if ((read.problem = fileProblem(client, path, st, maxBytes)).isEmpty()) {
        const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            read.problem = unreadable(errno);
            return read;
        }
        std::optional<QByteArray> bytes;
        if (::fstat(fd, &st) != 0)
            read.problem = unreadable(errno);
        else if ((read.problem = fileProblem(client, path, st, maxBytes)).isEmpty() &&
                 !(bytes = readAllOf(fd, maxBytes)))
            read.problem = unreadable(errno);
        ::close(fd);
        read.mode = st.st_mode & 0777;
        read.bytes = bytes.value_or(QByteArray());
        if (read.problem.isEmpty() && read.bytes.size() > maxBytes)
            read.problem = QStringLiteral("%1: %2 is larger than %3 KiB; Velmora left it alone.")
                               .arg(client.label, path, QString::number(maxBytes / 1024)) +
                           kByHand;
    }
    return read;
}

// Why the backup may not be written, or empty. It is written as the settings file is: only as
// a regular file of this user, never through a link.
QString backupProblem(const AgentClient& client, const QString& backup) {
    struct stat st {};
    if (::lstat(QFile::encodeName(backup).constData(), &st) != 0) {
        return errno == ENOENT ? QString()
                               : QStringLiteral(
                                     "%1: the backup %2 cannot be checked (%3); nothing was "
                                     "changed.")
                                     .arg(client.label, backup, errnoText(errno));
    }
    const QString removeIt =
        QStringLiteral(" Remove it (or move it elsewhere) and run the set-up again.");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral(
                   "%1: the backup %2 is a symbolic link; Velmora writes only a regular file it "
                   "owns, so it changed nothing.")
                   .arg(client.label, backup) +
               removeIt;
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1: the backup %2 is not a regular file; nothing was changed.")
                   .arg(client.label, backup) +
               removeIt;
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1: the backup %2 belongs to another user; nothing was changed.")
                   .arg(client.label, backup) +
               removeIt;
    return {};
}

bool writeAll(int fd, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Replaces `path` with `bytes`, atomically: a new file beside it (made afresh, never opened
// through a link), written, synced, given `mode`, and renamed over it - which replaces a link
// itself, never what it points to.
bool replaceFile(const QString& path, const QByteArray& bytes, mode_t mode, QString* error) {
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    bool ok = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int failure = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(temp.constData());
        *error = errnoText(failure);
    }
    return ok;
}

// The entry each JSON client's documentation gives for an HTTP server.
Json entryFor(const AgentClient& client, const QString& url) {
    const std::string u = url.toStdString();
    if (client.id == QLatin1String("copilot"))
        return Json{{"type", "http"}, {"url", u}, {"tools", Json::array({"*"})}};
    if (client.id == QLatin1String("opencode"))
        return Json{{"type", "remote"}, {"url", u}, {"enabled", true}};
    if (client.id == QLatin1String("vscode"))
        return Json{{"type", "http"}, {"url", u}};
    Json entry = Json::object();
    entry[client.urlKey.toStdString()] = u;
    return entry;
}

// goose's extension entry for an HTTP server.
splice::YamlFields gooseFields(const QString& url) {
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
        const splice::Entry servers =
            splice::jsonEntry(text, keys, QStringLiteral("servers"), QString());
        if (servers.found && servers.value.startsWith('{'))
            keys << QStringLiteral("servers");
    }
    return keys;
}

QString quotedPath(const QStringList& keys) {
    QStringList shown;
    for (const QString& key : keys)
        shown << QLatin1Char('"') + key + QLatin1Char('"');
    return shown.join(QStringLiteral(" → "));
}

// Why a settings file cannot be read or edited, as a sentence; `byHand` says what to add by hand.
QString problemText(const AgentClient& client, const QString& path, const splice::Problem& p,
                    const QString& byHand) {
    using Kind = splice::Problem::Kind;
    const bool yaml = client.registration == Registration::YamlFile;
    switch (p.kind) {
        case Kind::None:
            break;
        case Kind::Invalid:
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
            if (p.key.isEmpty())
                return QStringLiteral(
                           "%1: %2 does not hold a YAML mapping; Velmora left it "
                           "alone.")
                    .arg(client.label, path);
            return QStringLiteral("%1: in %2, \"%3\" is not %4; Velmora left the file alone.")
                .arg(client.label, path, p.key,
                     yaml ? QStringLiteral("a mapping") : QStringLiteral("an object"));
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
            return QStringLiteral(
                       "%1: in %2, %3 is written in a form Velmora cannot change without "
                       "rewriting more than its own entry (flow style, anchors, aliases, tags "
                       "or more than one document); Velmora left the file alone.")
                       .arg(client.label, path,
                            p.key.isEmpty() ? QStringLiteral("the top level")
                                            : QLatin1Char('"') + p.key + QLatin1Char('"')) +
                   byHand;
    }
    return {};
}

QString describeEntry(const QByteArray& serialised) {
    return QString::fromUtf8(serialised).trimmed();
}

// The change a file client's plan makes: the new text and how it is described, or a problem.
struct FileChange {
    splice::Edit edit;
    QString keysText;
    QString entryText;
    QString byHand;
};

FileChange fileChange(const AgentClient& client, const QString& url, const QByteArray& bytes) {
    FileChange change;
    if (client.registration == Registration::YamlFile) {
        const splice::YamlFields fields = gooseFields(url);
        QStringList shown;
        for (const auto& [key, value] : fields)
            shown << QString::fromUtf8(key + ": " + value);
        change.entryText = QLatin1Char('{') + shown.join(QStringLiteral(", ")) + QLatin1Char('}');
        change.keysText = quotedPath({client.serversKeys.front(), kServerName});
        change.byHand = QStringLiteral(" Add it by hand under %1: velmora: %2")
                            .arg(client.serversKeys.front(), change.entryText);
        change.edit = splice::yamlSetEntry(bytes, client.serversKeys.front(), kServerName, fields,
                                           client.urlKey);
        return change;
    }
    const QStringList path = serversPath(client, bytes);
    const Json entry = entryFor(client, url);
    change.entryText =
        QString::fromStdString(entry.dump(-1, ' ', false, Json::error_handler_t::replace));
    change.keysText = quotedPath(path + QStringList{kServerName});
    change.byHand = QStringLiteral(" Add it by hand to %1: \"velmora\": %2")
                        .arg(quotedPath(path), change.entryText);
    change.edit = splice::jsonSetEntry(bytes, path, kServerName, entry);
    return change;
}

}  // namespace

AgentSetup::AgentSetup(AgentSetupConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)) {
    if (m_config.xdgConfigHome.isEmpty())
        m_config.xdgConfigHome = QDir(m_config.home).filePath(QStringLiteral(".config"));
}

QString AgentSetup::resolve(PathBase base, const QString& relative) const {
    return QDir(base == PathBase::Home ? m_config.home : m_config.xdgConfigHome).filePath(relative);
}

ClientDetection AgentSetup::detect(const AgentClient& client) const {
    ClientDetection d;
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
            if (d.notExecutable.isEmpty())
                d.notExecutable = candidate.absoluteFilePath();
        }
    }
    d.detected = QFileInfo(resolve(client.folderBase, client.folder)).isDir();
    return d;
}

void AgentSetup::runClient(const QString& program, const QStringList& arguments,
                           std::function<void(ProcessRunner::Output)> done) {
    QProcessEnvironment environment = m_config.environment;
    environment.insert(QStringLiteral("PATH"), m_config.searchPath);
    ProcessRunner::Request request;
    request.executable = program;
    request.arguments = arguments;
    request.environment = environment;
    // Out of any project folder, whose own settings some clients would read or change.
    if (QFileInfo(m_config.home).isDir())
        request.workingDirectory = m_config.home;
    request.timeout = m_config.timeout;
    request.killGrace = m_config.killGrace;
    request.maxOutputBytes = m_config.maxOutputBytes;
    ProcessRunner::run(std::move(request), this, std::move(done));
}

void AgentSetup::status(const AgentClient& client, QObject* context,
                        std::function<void(ClientStatus)> done) {
    ClientStatus status;
    status.client = &client;
    status.detection = detect(client);
    auto finish = [caller = QPointer<QObject>(context), done = std::move(done)](ClientStatus s) {
        if (caller)
            done(std::move(s));
    };
    if (client.registration != Registration::Command) {
        QMetaObject::invokeMethod(
            this, [finish, s = fileStatus(client, status)] { finish(s); }, Qt::QueuedConnection);
        return;
    }
    commandStatus(client, status, std::move(finish));
}

void AgentSetup::commandStatus(const AgentClient& client, ClientStatus status,
                               std::function<void(ClientStatus)> done) {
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
    const QString commandLine = shellCommand(client.programs.front(), client.checkArguments);
    runClient(
        status.detection.program, client.checkArguments,
        [this, &client, status, commandLine, done = std::move(done)](ProcessRunner::Output output) {
            done(readCheck(client, output, commandLine, m_config, status));
        });
}

ClientStatus AgentSetup::fileStatus(const AgentClient& client, ClientStatus status) const {
    const QString path = resolve(client.fileBase, client.file);
    const FileRead read = readSettingsFile(client, path, m_config.maxFileBytes);
    status.state = ClientStatus::State::Unknown;
    if (!read.problem.isEmpty()) {
        status.problem = read.problem;
        return status;
    }
    if (!read.exists) {
        status.state = ClientStatus::State::Absent;
        return status;
    }
    const splice::Entry entry =
        client.registration == Registration::YamlFile
            ? splice::yamlEntry(read.bytes, client.serversKeys.front(), kServerName, client.urlKey)
            : splice::jsonEntry(read.bytes, serversPath(client, read.bytes), kServerName,
                                client.urlKey);
    if (entry.problem) {
        status.problem = problemText(client, path, entry.problem, kByHand);
        return status;
    }
    status.state = entry.found ? ClientStatus::State::Registered : ClientStatus::State::Absent;
    status.url = entry.url;
    return status;
}

void AgentSetup::plan(const AgentClient& client, const QString& url, QObject* context,
                      std::function<void(SetupPlan)> done) {
    status(client, context, [this, &client, url, done = std::move(done)](ClientStatus before) {
        SetupPlan plan;
        if (client.registration != Registration::Command) {
            plan = filePlan(client, url, before);
        } else {
            plan.client = &client;
            plan.url = url;
            plan.before = before;
            const QString check = shellCommand(client.programs.front(), client.checkArguments);
            const QString add =
                shellCommand(client.programs.front(), withURL(client.addArguments, url));
            const QString remove = shellCommand(client.programs.front(), client.removeArguments);
            if (before.state == ClientStatus::State::Unknown) {
                plan.action = SetupPlan::Action::Refuse;
                plan.description = before.problem;
            } else if (before.state == ClientStatus::State::Registered && before.url == url) {
                plan.action = SetupPlan::Action::Nothing;
                plan.description = QStringLiteral("%1: velmora is already registered at %2.")
                                       .arg(client.label, url);
            } else if (before.state == ClientStatus::State::Registered) {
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
    const FileRead read = readSettingsFile(client, plan.filePath, m_config.maxFileBytes);
    if (!read.problem.isEmpty()) {
        plan.description = read.problem;
        return plan;
    }
    // The mode bits too: root may write anywhere, but a file its owner made read-only was meant
    // to stay as it is.
    struct stat st {};
    if (read.exists && (::stat(QFile::encodeName(plan.filePath).constData(), &st) != 0 ||
                        (st.st_mode & S_IWUSR) == 0 ||
                        ::access(QFile::encodeName(plan.filePath).constData(), W_OK) != 0)) {
        plan.description = QStringLiteral(
                               "%1: %2 is read-only; Velmora left it alone. Make it "
                               "writable (chmod u+w), or add the velmora entry by "
                               "hand.")
                               .arg(client.label, plan.filePath);
        return plan;
    }
    if (QString problem = backupProblem(client, plan.filePath + kBackupSuffix);
        read.exists && !problem.isEmpty()) {
        plan.description = problem;
        return plan;
    }
    plan.fileExists = read.exists;
    plan.oldContent = read.bytes;

    const FileChange change = fileChange(client, url, read.bytes);
    if (change.edit.problem) {
        plan.description = problemText(client, plan.filePath, change.edit.problem, change.byHand);
        return plan;
    }
    plan.newContent = change.edit.text;
    const QString& keysText = change.keysText;
    const QString& entryText = change.entryText;
    plan.action = before.state == ClientStatus::State::Registered ? SetupPlan::Action::Replace
                                                                  : SetupPlan::Action::Add;
    QString what =
        plan.action == SetupPlan::Action::Replace
            ? QStringLiteral("%1: velmora points to %2; in %3, %4 will be replaced by:\n  %5\n")
                  .arg(client.label,
                       before.url.isEmpty() ? QStringLiteral("another address") : before.url,
                       plan.filePath, keysText, describeEntry(entryText.toUtf8()))
            : QStringLiteral("%1: in %2, %3 will be set to:\n  %4\n")
                  .arg(client.label, plan.filePath, keysText, describeEntry(entryText.toUtf8()));
    what += plan.fileExists ? QStringLiteral(
                                  "Every other entry stays; the file as it is now is "
                                  "kept as %1.")
                                  .arg(plan.filePath + kBackupSuffix)
                            : QStringLiteral("The file does not exist yet and will be created.");
    plan.description = what;
    return plan;
}

void AgentSetup::apply(const SetupPlan& plan, QObject* context,
                       std::function<void(SetupResult)> done) {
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
    const QString program = plan.before.detection.program;
    const QStringList addArguments = withURL(client.addArguments, plan.url);
    const QString addLine = shellCommand(client.programs.front(), addArguments);
    auto add = [this, plan, program, addArguments, addLine, done](const QString& removed) {
        runClient(
            program, addArguments,
            [this, plan, addLine, removed, done](ProcessRunner::Output output) {
                if (QString failure = runFailure(*plan.client, addLine, output, m_config);
                    !failure.isEmpty()) {
                    done({false,
                          removed.isEmpty()
                              ? failure + QStringLiteral(" Nothing was changed.")
                              : failure + QLatin1Char(' ') + removed +
                                    QStringLiteral(" Run `%1` yourself to add it.").arg(addLine)});
                    return;
                }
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
    const QString removeLine = shellCommand(client.programs.front(), client.removeArguments);
    runClient(program, client.removeArguments,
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
    auto post = [this, done](SetupResult r) {
        QMetaObject::invokeMethod(
            this, [done, r] { done(r); }, Qt::QueuedConnection);
    };
    // Changed since the plan was shown: what the person agreed to no longer holds.
    const FileRead now = readSettingsFile(client, plan.filePath, m_config.maxFileBytes);
    if (!now.problem.isEmpty() || now.exists != plan.fileExists || now.bytes != plan.oldContent) {
        post({false, now.problem.isEmpty()
                         ? QStringLiteral("%1: %2 changed since the plan was shown; nothing was "
                                          "changed. Run the set-up again.")
                               .arg(client.label, plan.filePath)
                         : now.problem});
        return;
    }
    mode_t mode = S_IRUSR | S_IWUSR;
    QString error;
    if (plan.fileExists) {
        mode = now.mode;
        const QString backup = plan.filePath + kBackupSuffix;
        if (QString problem = backupProblem(client, backup); !problem.isEmpty()) {
            post({false, problem});
            return;
        }
        if (!replaceFile(backup, plan.oldContent, S_IRUSR | S_IWUSR, &error)) {
            post({false, QStringLiteral("%1: the backup %2 could not be written (%3); nothing was "
                                        "changed.")
                             .arg(client.label, backup, error)});
            return;
        }
    } else if (!QDir().mkpath(QFileInfo(plan.filePath).absolutePath())) {
        post({false, QStringLiteral("%1: the folder %2 could not be created; nothing was changed.")
                         .arg(client.label, QFileInfo(plan.filePath).absolutePath())});
        return;
    }
    if (!replaceFile(plan.filePath, plan.newContent, mode, &error)) {
        post({false, QStringLiteral("%1: %2 could not be saved (%3); nothing was changed.")
                         .arg(client.label, plan.filePath, error)});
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
    status(client, this, [plan, didWhat, finish = std::move(finish)](ClientStatus after) {
        const AgentClient& c = *plan.client;
        const QString how =
            c.registration == Registration::Command
                ? QStringLiteral("`%1`").arg(shellCommand(c.programs.front(), c.checkArguments))
                : QStringLiteral("reading the file back");
        if (after.state == ClientStatus::State::Registered && after.url == plan.url) {
            finish({true,
                    QStringLiteral("%1: %2, and checked it with %3.").arg(c.label, didWhat, how)});
            return;
        }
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

void AgentSetup::probeShellPath(const QProcessEnvironment& environment,
                                std::chrono::milliseconds timeout, QObject* context,
                                std::function<void(std::optional<QString>)> done) {
    static const QString kMarker = QStringLiteral("__VELMORA__PATH=");
    ProcessRunner::Request request;
    request.executable = QStringLiteral("/bin/zsh");
    request.arguments = {QStringLiteral("-ilc"),
                         QStringLiteral(R"(printf '__VELMORA__PATH=%s\n' "$PATH")")};
    request.environment = environment;
    request.timeout = timeout;
    request.maxOutputBytes = 1 << 20;
    ProcessRunner::run(
        std::move(request), context, [done = std::move(done)](ProcessRunner::Output output) {
            std::optional<QString> path;
            for (const QString& line : output.standardOutput.split(QLatin1Char('\n'))) {
                if (const qsizetype at = line.indexOf(kMarker); at >= 0)
                    path = line.mid(at + kMarker.size());
            }
            done(path);
        });
}

}  // namespace velmora
