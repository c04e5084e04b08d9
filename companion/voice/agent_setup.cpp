#include "companion/voice/agent_setup.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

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
    QString problem;  // a sentence; the file is left alone
};

// The file as it is, or why it may not be changed.
FileRead readSettingsFile(const AgentClient& client, const QString& path, qint64 maxBytes) {
    FileRead read;
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return read;
        read.problem = QStringLiteral("%1: %2 cannot be read (%3); nothing was changed.")
                           .arg(client.label, path, QString::fromLocal8Bit(std::strerror(errno)));
        return read;
    }
    read.exists = true;
    const QString byHand = QStringLiteral(" Add the velmora entry by hand (docs/mcp.md shows it).");
    if (S_ISLNK(st.st_mode)) {
        read.problem = QStringLiteral(
                           "%1: %2 is a symbolic link; Velmora changes only a regular "
                           "file, so it left it alone.")
                           .arg(client.label, path) +
                       byHand;
        return read;
    }
    if (!S_ISREG(st.st_mode)) {
        read.problem = QStringLiteral("%1: %2 is not a regular file; nothing was changed.")
                           .arg(client.label, path);
        return read;
    }
    if (st.st_uid != ::geteuid()) {
        read.problem = QStringLiteral("%1: %2 belongs to another user; Velmora left it alone.")
                           .arg(client.label, path) +
                       byHand;
        return read;
    }
    if (st.st_size > maxBytes) {
        read.problem = QStringLiteral("%1: %2 is larger than %3 KiB; Velmora left it alone.")
                           .arg(client.label, path, QString::number(maxBytes / 1024)) +
                       byHand;
        return read;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        read.problem = QStringLiteral("%1: %2 cannot be read (%3); nothing was changed.")
                           .arg(client.label, path, file.errorString());
        return read;
    }
    read.bytes = file.read(maxBytes + 1);
    if (read.bytes.size() > maxBytes) {
        read.problem = QStringLiteral("%1: %2 is larger than %3 KiB; Velmora left it alone.")
                           .arg(client.label, path, QString::number(maxBytes / 1024)) +
                       byHand;
    }
    return read;
}

// The indentation the file uses (the first indented line's), so that a rewrite keeps its layout:
// -1 for a file written on one line.
struct Layout {
    int indent = 2;
    char indentChar = ' ';
    bool finalNewline = true;
};

Layout layoutOf(const QByteArray& bytes) {
    Layout layout;
    const QByteArray text = bytes.trimmed();
    if (bytes.isEmpty() || text == "{}")
        return layout;
    layout.finalNewline = bytes.endsWith('\n');
    const qsizetype newline = text.indexOf('\n');
    if (newline < 0) {
        layout.indent = -1;
        return layout;
    }
    for (qsizetype at = newline; at >= 0 && at < text.size(); at = text.indexOf('\n', at + 1)) {
        qsizetype i = at + 1;
        const char c = i < text.size() ? text[i] : '\0';
        if (c != ' ' && c != '\t')
            continue;
        int count = 0;
        while (i < text.size() && text[i] == c) {
            ++count;
            ++i;
        }
        layout.indent = count;
        layout.indentChar = c;
        break;
    }
    return layout;
}

// The entry each JSON client's documentation gives for an HTTP server.
Json jsonEntry(const AgentClient& client, const QString& url) {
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

// The keys of the servers object in this document: the table's, and for opencode files in its
// newer layout ("mcp": {"servers": {...}}) one more.
QStringList serversKeysIn(const AgentClient& client, const Json& root) {
    QStringList keys = client.serversKeys;
    if (client.id == QLatin1String("opencode")) {
        const auto mcp = root.find("mcp");
        if (mcp != root.end() && mcp->is_object()) {
            const auto servers = mcp->find("servers");
            if (servers != mcp->end() && servers->is_object())
                keys << QStringLiteral("servers");
        }
    }
    return keys;
}

struct JsonDoc {
    Json root;
    QStringList keys;
    QString problem;
};

JsonDoc parseJson(const AgentClient& client, const QString& path, const QByteArray& bytes) {
    JsonDoc doc;
    if (bytes.trimmed().isEmpty()) {
        doc.root = Json::object();
    } else {
        doc.root = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        if (doc.root.is_discarded() || !doc.root.is_object()) {
            doc.problem = QStringLiteral(
                              "%1: %2 is not a valid JSON object (comments and trailing "
                              "commas are not JSON); Velmora left it alone. Fix it, or "
                              "add the velmora entry by hand.")
                              .arg(client.label, path);
            return doc;
        }
    }
    doc.keys = serversKeysIn(client, doc.root);
    const Json* at = &doc.root;
    for (const QString& key : doc.keys) {
        const auto it = at->find(key.toStdString());
        if (it == at->end())
            break;
        if (!it->is_object()) {
            doc.problem = QStringLiteral(
                              "%1: in %2, \"%3\" is not an object; Velmora left the "
                              "file alone.")
                              .arg(client.label, path, key);
            return doc;
        }
        at = &*it;
    }
    return doc;
}

// The current entry's URL in a parsed document: absent when there is no entry.
std::optional<QString> jsonEntryURL(const AgentClient& client, const JsonDoc& doc) {
    const Json* at = &doc.root;
    for (const QString& key : doc.keys) {
        const auto it = at->find(key.toStdString());
        if (it == at->end())
            return std::nullopt;
        at = &*it;
    }
    const auto entry = at->find(kServerName.toStdString());
    if (entry == at->end())
        return std::nullopt;
    if (entry->is_object()) {
        const auto url = entry->find(client.urlKey.toStdString());
        if (url != entry->end() && url->is_string())
            return QString::fromStdString(url->get<std::string>());
    }
    return QString();
}

QByteArray dumpJson(const Json& root, const Layout& layout) {
    std::string text =
        root.dump(layout.indent, layout.indentChar, false, Json::error_handler_t::replace);
    if (layout.finalNewline)
        text += '\n';
    return QByteArray::fromStdString(text);
}

// yaml-cpp drops comments when it writes a file back; a file that may hold any is left alone.
bool mayHoldYamlComments(const QByteArray& bytes) {
    for (const QByteArray& line : bytes.split('\n')) {
        const QByteArray t = line.trimmed();
        if (t.startsWith('#') || line.contains(" #") || line.contains("\t#"))
            return true;
    }
    return false;
}

struct YamlDoc {
    YAML::Node root;
    QString problem;
};

YamlDoc parseYaml(const AgentClient& client, const QString& path, const QByteArray& bytes) {
    YamlDoc doc;
    try {
        doc.root = YAML::Load(bytes.toStdString());
    } catch (const std::exception&) {
        doc.problem = QStringLiteral(
                          "%1: %2 is not valid YAML; Velmora left it alone. Fix it, or "
                          "add the velmora extension by hand.")
                          .arg(client.label, path);
        return doc;
    }
    if (doc.root.IsNull())
        doc.root = YAML::Node(YAML::NodeType::Map);
    if (!doc.root.IsMap()) {
        doc.problem = QStringLiteral("%1: %2 does not hold a YAML mapping; Velmora left it alone.")
                          .arg(client.label, path);
        return doc;
    }
    const std::string key = client.serversKeys.front().toStdString();
    if (doc.root[key] && !doc.root[key].IsNull() && !doc.root[key].IsMap()) {
        doc.problem = QStringLiteral(
                          "%1: in %2, \"%3\" is not a mapping; Velmora left the file "
                          "alone.")
                          .arg(client.label, path, client.serversKeys.front());
    }
    return doc;
}

std::optional<QString> yamlEntryURL(const AgentClient& client, const YamlDoc& doc) {
    try {
        const YAML::Node servers = doc.root[client.serversKeys.front().toStdString()];
        if (!servers || !servers.IsMap())
            return std::nullopt;
        const YAML::Node entry = servers[kServerName.toStdString()];
        if (!entry)
            return std::nullopt;
        const YAML::Node url = entry.IsMap() ? entry[client.urlKey.toStdString()] : YAML::Node();
        if (url && url.IsScalar())
            return QString::fromStdString(url.as<std::string>());
        return QString();
    } catch (const std::exception&) {
        return QString();
    }
}

bool atomicWrite(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions,
                 QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    QFile::setPermissions(path, permissions);
    return true;
}

QString describeEntry(const QByteArray& serialised) {
    return QString::fromUtf8(serialised).trimmed();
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
    std::optional<QString> url;
    if (client.registration == Registration::YamlFile) {
        const YamlDoc doc = parseYaml(client, path, read.bytes);
        if (!doc.problem.isEmpty()) {
            status.problem = doc.problem;
            return status;
        }
        url = yamlEntryURL(client, doc);
    } else {
        const JsonDoc doc = parseJson(client, path, read.bytes);
        if (!doc.problem.isEmpty()) {
            status.problem = doc.problem;
            return status;
        }
        url = jsonEntryURL(client, doc);
    }
    status.state = url ? ClientStatus::State::Registered : ClientStatus::State::Absent;
    status.url = url.value_or(QString());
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
    plan.fileExists = read.exists;
    plan.oldContent = read.bytes;

    QString keysText;
    QString entryText;
    if (client.registration == Registration::YamlFile) {
        if (mayHoldYamlComments(read.bytes)) {
            plan.description = QStringLiteral(
                                   "%1: %2 holds comments, which rewriting it would "
                                   "lose; Velmora left it alone. Add the velmora "
                                   "extension by hand (docs/mcp.md shows it).")
                                   .arg(client.label, plan.filePath);
            return plan;
        }
        YamlDoc doc = parseYaml(client, plan.filePath, read.bytes);
        if (!doc.problem.isEmpty()) {
            plan.description = doc.problem;
            return plan;
        }
        YAML::Node entry(YAML::NodeType::Map);
        entry["enabled"] = true;
        entry["type"] = "streamable_http";
        entry["name"] = "velmora";
        entry["uri"] = url.toStdString();
        entry["envs"] = YAML::Node(YAML::NodeType::Map);
        entry["env_keys"] = YAML::Node(YAML::NodeType::Sequence);
        entry["headers"] = YAML::Node(YAML::NodeType::Map);
        entry["timeout"] = 300;
        try {
            const std::string key = client.serversKeys.front().toStdString();
            if (!doc.root[key] || doc.root[key].IsNull())
                doc.root[key] = YAML::Node(YAML::NodeType::Map);
            doc.root[key]["velmora"] = entry;
            YAML::Emitter out;
            out << doc.root;
            YAML::Emitter shown;
            shown << YAML::Flow << entry;
            if (!out.good() || !shown.good())
                throw std::runtime_error(out.GetLastError());
            plan.newContent = QByteArray(out.c_str()) + '\n';
            entryText = QString::fromUtf8(shown.c_str());
        } catch (const std::exception&) {
            plan.description = QStringLiteral(
                                   "%1: %2 could not be rewritten as YAML; Velmora "
                                   "left it alone.")
                                   .arg(client.label, plan.filePath);
            return plan;
        }
        keysText =
            QLatin1Char('"') + client.serversKeys.front() + QStringLiteral("\" → \"velmora\"");
    } else {
        JsonDoc doc = parseJson(client, plan.filePath, read.bytes);
        if (!doc.problem.isEmpty()) {
            plan.description = doc.problem;
            return plan;
        }
        Json* at = &doc.root;
        QStringList shownKeys;
        for (const QString& key : doc.keys) {
            at = &(*at)[key.toStdString()];
            if (at->is_null())
                *at = Json::object();
            shownKeys << QLatin1Char('"') + key + QLatin1Char('"');
        }
        const Json entry = jsonEntry(client, url);
        (*at)[kServerName.toStdString()] = entry;
        plan.newContent = dumpJson(doc.root, layoutOf(read.bytes));
        entryText =
            QString::fromStdString(entry.dump(-1, ' ', false, Json::error_handler_t::replace));
        shownKeys << QStringLiteral("\"velmora\"");
        keysText = shownKeys.join(QStringLiteral(" → "));
    }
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
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QString error;
    if (plan.fileExists) {
        permissions = QFile::permissions(plan.filePath);
        if (!atomicWrite(plan.filePath + kBackupSuffix, plan.oldContent,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner, &error)) {
            post({false, QStringLiteral("%1: the backup %2 could not be written (%3); nothing was "
                                        "changed.")
                             .arg(client.label, plan.filePath + kBackupSuffix, error)});
            return;
        }
    } else if (!QDir().mkpath(QFileInfo(plan.filePath).absolutePath())) {
        post({false, QStringLiteral("%1: the folder %2 could not be created; nothing was changed.")
                         .arg(client.label, QFileInfo(plan.filePath).absolutePath())});
        return;
    }
    if (!atomicWrite(plan.filePath, plan.newContent, permissions, &error)) {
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
