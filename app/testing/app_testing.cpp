#include "app/testing/app_testing.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "kit/model/deck_json.h"
#include "kit/wire/wire_coding.h"

namespace velmora::apptest {

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

Child::Child(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(program, args);
    m_process.waitForStarted(10000);
}

Child::~Child() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

void Child::writeLine(const std::string& line) {
    m_process.write(QByteArray::fromStdString(line + "\n"));
}

void Child::send(const WireMessage& message) {
    auto line = WireCoding::encode(message);
    ASSERT_TRUE(line);
    writeLine(*line);
}

void Child::readAvailable() {
    while (m_process.canReadLine())
        m_lines.push_back(m_process.readLine().trimmed().toStdString());
}

bool Child::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    auto check = [&] {
        readAvailable();
        return done();
    };
    return check() || QTest::qWaitFor(check, timeoutMs);
}

bool Child::waitForExit(int timeoutMs) {
    return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

std::optional<std::size_t> Child::waitForLine(std::size_t from,
                                              const std::function<bool(const std::string&)>& match,
                                              int timeoutMs) {
    std::optional<std::size_t> found;
    waitUntil(
        [&] {
            for (; !found && from < m_lines.size(); ++from) {
                if (match(m_lines[from]))
                    found = from;
            }
            return found.has_value();
        },
        timeoutMs);
    return found;
}

std::optional<std::string> Child::waitForNewLine(
    const std::function<bool(const std::string&)>& match, int timeoutMs) {
    auto at = waitForLine(m_lines.size(), match, timeoutMs);
    return at ? std::optional<std::string>(m_lines[*at]) : std::nullopt;
}

void CompanionFixture::SetUp() {
    ASSERT_TRUE(dir.isValid());
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.path());
    // zsh keeps the PATH a test gives; a login bash would take /etc/profile's.
    env.insert(QStringLiteral("VELMORA_LOGIN_SHELL"), QStringLiteral("/bin/zsh"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    QDir().mkpath(dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("VELMORA_PEER_ADDRESS"), QStringLiteral("127.0.0.1"));
    peerPort = freePort();
    env.insert(QStringLiteral("VELMORA_PEER_PORT"), QString::number(peerPort));
    mcpPort = freePort();
    env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(mcpPort));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
}

std::unique_ptr<Child> CompanionFixture::startCompanion() {
    auto c = std::make_unique<Child>(
        QStringLiteral(VELMORA_BINARY),
        QStringList{QStringLiteral("--headless"), QStringLiteral("--no-advertise")}, env);
    // Up once it answers, and once its endpoint (started on a thread of its own) has either
    // listened or said why not.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto [code, status] = command({QStringLiteral("status")});
            return code == 0 && status.find("MCP endpoint: Starting") == std::string::npos;
        },
        30000));
    return c;
}

QStringList CompanionFixture::deviceArguments(const QString& id, const QString& name) const {
    return {QStringLiteral("--host"),     QStringLiteral("127.0.0.1:%1").arg(peerPort),
            QStringLiteral("--id"),       id,
            QStringLiteral("--name"),     name.isEmpty() ? QStringLiteral("Desk ") + id : name,
            QStringLiteral("--identity"), dir.filePath(QStringLiteral("device-") + id)};
}

void CompanionFixture::admit(const QString& id, const QString& name) {
    // The request can be allowed once the code exchange made its code.
    ASSERT_FALSE(requestCode(id, name.isEmpty() ? QStringLiteral("Desk ") + id : name).empty())
        << "no code for the request of " << id.toStdString();
    auto [code, text] = command({QStringLiteral("allow"), id});
    ASSERT_EQ(code, 0) << text;
}

std::string CompanionFixture::requestCode(const QString& id, const QString& name) const {
    const std::string row = "  " + id.toStdString() + "\t" +
                            (name.isEmpty() ? std::string() : name.toStdString() + "\t");
    std::string code;
    (void)QTest::qWaitFor(
        [&] {
            const std::string listed = command({QStringLiteral("devices")}).second;
            const std::size_t line = listed.find(row);
            const std::size_t at =
                line == std::string::npos ? std::string::npos : listed.find("\tcode ", line);
            if (at == std::string::npos)
                return false;
            code = listed.substr(at + 6, listed.find('\t', at + 6) - (at + 6));
            return code != "none";
        },
        30000);
    return code == "none" ? std::string() : code;
}

std::pair<int, std::string> CompanionFixture::command(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(VELMORA_BINARY), args);
    p.waitForFinished(20000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString()};
}

std::optional<DeckState> CompanionFixture::savedState() const {
    QFile f(dir.filePath(QStringLiteral("data/velmora/state.json")));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto doc = json::parse(f.readAll().toStdString());
    if (!doc)
        return std::nullopt;
    auto state = decodeDeckState(*doc, json::DateForm::Iso8601);
    return state ? std::optional<DeckState>(*state) : std::nullopt;
}

std::optional<json::Json> postMcp(quint16 port, const json::Json& body, int timeoutMs) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return std::nullopt;
    const QByteArray payload = QByteArray::fromStdString(body.dump());
    socket.write(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: " +
        QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(timeoutMs)) {
    }
    QByteArray response;
    while (socket.waitForReadyRead(timeoutMs))
        response += socket.readAll();
    response += socket.readAll();
    const auto split = response.indexOf("\r\n\r\n");
    if (split < 0)
        return std::nullopt;
    return json::parse(response.mid(split + 4).toStdString());
}

std::optional<std::int64_t> snapshotRevision(const std::string& line) {
    auto m = WireCoding::decode(line);
    const auto* snapshot = m ? m->as<WireMessage::Snapshot>() : nullptr;
    return snapshot ? std::optional<std::int64_t>(snapshot->state.revision) : std::nullopt;
}

std::optional<ToolAnswer> callTool(quint16 port, const std::string& name,
                                   const json::Json& arguments, int timeoutMs) {
    const json::Json body = {{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "tools/call"},
                             {"params", {{"name", name}, {"arguments", arguments}}}};
    auto doc = postMcp(port, body, timeoutMs);
    if (!doc || !doc->contains("result"))
        return std::nullopt;
    const json::Json& result = (*doc)["result"];
    return ToolAnswer{result["content"][0]["text"].get<std::string>(),
                      result["isError"].get<bool>()};
}

}  // namespace velmora::apptest
