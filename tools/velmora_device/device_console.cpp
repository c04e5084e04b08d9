#include "tools/velmora_device/device_console.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <iostream>
#include <nlohmann/json.hpp>

#include "kit/cli/help_text.h"
#include "kit/cli/options.h"
#include "kit/link/host_names.h"
#include "kit/link/program_folders.h"
#include "kit/link/tls_identity.h"
#include "kit/model/board_json.h"
#include "kit/wire/wire_coding.h"

namespace velmora {

namespace {

const char* eventName(PeerLink::Ending ending) {
    switch (ending) {
        case PeerLink::Ending::Declined:
            return "declined";
        case PeerLink::Ending::TimedOut:
            return "timedOut";
        case PeerLink::Ending::Failed:
            return "failed";
        case PeerLink::Ending::Lost:
            return "lost";
    }
    return "lost";
}

std::string eventLine(const char* event, const Peer& host, const QString& reason = {}) {
    nlohmann::json j{{"event", event}, {"host", host.displayName().toStdString()}};
    if (!reason.isEmpty())
        j["reason"] = reason.toStdString();
    return j.dump();
}

// One line per record of a board: its kind, name and text first, then its other fields as the
// wire writes them; a board with nothing on it, one line saying so.
std::vector<std::string> boardLines(const Board& board) {
    const auto line = [](const char* kind, const json::Json& record) {
        nlohmann::ordered_json j{{"board", kind},
                                 {"name", record.value("name", "")},
                                 {"text", record.value("text", "")}};
        for (const auto& [key, value] : record.items()) {
            if (key != "name" && key != "text")
                j[key] = value;
        }
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::vector<std::string> lines;
    for (const Notice& notice : board.notices())
        lines.push_back(line("notice", json::write(notice, json::DateForm::Milliseconds)));
    for (const Card& card : board.cards())
        lines.push_back(line("card", json::write(card, json::DateForm::Milliseconds)));
    if (lines.empty())
        lines.push_back(R"({"board":"empty"})");
    return lines;
}

}  // namespace

std::optional<DeviceArguments> parseDeviceArguments(const QStringList& arguments, QString* error,
                                                    bool* helpShown) {
    *helpShown = false;
    const std::vector<cli::OptionSpec> specs{
        {"host", '\0', "ADDR:PORT", "connect to ADDR:PORT instead of finding the companion"},
        {"id", '\0', "ID", "the device identifier (default: one kept in the identity folder)"},
        {"name", '\0', "NAME", "the device name the companion shows (default: Velmora Device)"},
        {"identity", '\0', "DIR",
         "the folder of the TLS identity and identifier (default: "
         "$XDG_CONFIG_HOME/velmora-device)"},
        cli::helpOption(),
        cli::versionOption(),
    };
    std::vector<std::string> words;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        words.push_back(arguments[i].toStdString());
    const auto read = cli::parseOptions(words, specs);
    if (!read) {
        *error = QString::fromStdString(cli::pointingToHelp("velmora-device", read.error()));
        return std::nullopt;
    }
    const cli::ParsedOptions& parser = *read;
    if (parser.isSet("help")) {
        *helpShown = true;
        *error = QString::fromStdString(
            "Usage: velmora-device [OPTION]...\n\n" +
            cli::wrapped("A display simulator: connects to the Velmora companion as a display "
                         "device does, prints every message it receives as a JSON line, and sends "
                         "what it reads from standard input: a JSON message, \"say TEXT\" (a "
                         "spoken request), \"dismiss NAME\" (the person dismissed that notice) "
                         "or \"quit\".") +
            '\n' + cli::table([&] {
                std::vector<cli::TableRow> rows{{"Options:"}};
                for (cli::TableRow& row : cli::optionRows(specs))
                    rows.push_back(std::move(row));
                return rows;
            }()) +
            "\nSee velmora-device(1) for the rest.\n");
        return std::nullopt;
    }
    if (parser.isSet("version")) {
        *helpShown = true;
        *error = QStringLiteral("velmora-device ") + QCoreApplication::applicationVersion() +
                 QLatin1Char('\n');
        return std::nullopt;
    }
    if (!parser.positional.empty()) {
        *error = QString::fromStdString(cli::pointingToHelp(
            "velmora-device", "unexpected argument " + parser.positional.front()));
        return std::nullopt;
    }
    const auto value = [&](const char* name) { return QString::fromStdString(parser.value(name)); };
    DeviceArguments args;
    if (parser.isSet("host")) {
        const auto given = parseHostOption(value("host"), error);
        if (!given)
            return std::nullopt;
        args.hostAddress = given->address;
        args.hostPort = given->port;
    }
    if (parser.isSet("name"))
        args.name = value("name");
    QString dir = value("identity");
    if (dir.isEmpty())
        dir = programFolders(Program::Device).config;
    args.identityDirectory = dir;
    if (parser.isSet("id")) {
        args.id = value("id");
        // The companion refuses an id that is blank as it refuses an empty one.
        if (args.id.trimmed().isEmpty()) {
            *error = QStringLiteral("--id must not be empty or only white space");
            return std::nullopt;
        }
    } else {
        // Admission remembers devices by identifier, so keep one per identity folder.
        QString saveError;
        args.id = loadOrCreateDeviceId(dir, &saveError);
        if (!saveError.isEmpty())
            std::cerr << saveError.toStdString() << std::endl;
    }
    return args;
}

std::optional<WireMessage> messageForCommand(const std::string& line, std::string* error) {
    if (line.rfind("say ", 0) == 0 || line == "say") {
        const std::string text = line.size() > 4 ? line.substr(4) : std::string();
        if (text.empty()) {
            *error = "say wants a text";
            return std::nullopt;
        }
        return WireMessage{WireMessage::Voice{Uuid::random(), text}};
    }
    if (line.rfind("dismiss ", 0) == 0 || line == "dismiss") {
        const std::string name = line.size() > 8 ? line.substr(8) : std::string();
        if (name.empty()) {
            *error = "dismiss wants the name of a notice";
            return std::nullopt;
        }
        if (auto refused = checkRecordName(name)) {
            *error = refused->error;
            return std::nullopt;
        }
        return WireMessage{WireMessage::Dismiss{name}};
    }
    if (!line.empty() && line.front() == '{') {
        if (auto m = WireCoding::decode(line))
            return m;
        // A bare message object: wrap it in an envelope of the current version.
        if (auto m = WireCoding::decode(R"({"v":1,"msg":)" + line + "}"))
            return m;
        *error = "not a wire message: " + line;
        return std::nullopt;
    }
    *error = "unknown command (send a JSON message, say TEXT, dismiss NAME, or quit): " + line;
    return std::nullopt;
}

DeviceConsole::DeviceConsole(PeerLink& link, DeviceIntro intro,
                             std::function<void(const std::string&)> out, QObject* parent)
    : QObject(parent), m_link(link), m_intro(std::move(intro)), m_out(std::move(out)) {
    m_link.onPeerConnected = [this](const Peer& host) {
        m_out(eventLine("connected", host));
        m_link.send(WireMessage{WireMessage::Hello{m_intro.deviceID, m_intro.name, 0}},
                    QList<Peer>{host});
    };
    m_link.onDeclined = [this](const Peer&, const HostDecline& decline) {
        m_declineReason = decline.reason;
        m_declineCode = decline.verificationCode;
        m_declineAddress = decline.address.toStdString();
    };
    m_link.onSessionEnded = [this](const Peer& host, PeerLink::Ending ending,
                                   const QString& reason) {
        if (ending != PeerLink::Ending::Declined) {
            m_out(eventLine(eventName(ending), host, reason));
            return;
        }
        nlohmann::json j = nlohmann::json::parse(eventLine(eventName(ending), host, reason));
        if (m_declineReason != DeclineReason::Unspecified)
            j["why"] = declineReasonName(m_declineReason).toStdString();
        if (!m_declineCode.empty())
            j["code"] = m_declineCode;
        if (!m_declineAddress.empty())
            j["address"] = m_declineAddress;
        m_declineReason = DeclineReason::Unspecified;
        m_declineCode.clear();
        m_declineAddress.clear();
        m_out(j.dump());
    };
    m_link.onMessage = [this](const WireMessage& message, const Peer&) {
        if (auto json = WireCoding::encode(message))
            m_out(*json);
        if (const auto* board = message.as<WireMessage::BoardUpdate>()) {
            for (const std::string& line : boardLines(board->board))
                m_out(line);
        }
    };
}

void DeviceConsole::readCommandsFrom(int fd) {
    m_fd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DeviceConsole::readInput);
}

void DeviceConsole::readInput() {
    char buffer[65536];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n <= 0) {
        // End of input: keep serving (so `velmora-device < /dev/null` still shows messages).
        m_notifier->setEnabled(false);
        if (!m_pending.empty())
            handleCommand(std::exchange(m_pending, {}));
        return;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = m_pending.find('\n')) != std::string::npos) {
        std::string line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        handleCommand(line);
    }
}

void DeviceConsole::handleCommand(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    while (!line.empty() && line.front() == ' ')
        line.erase(0, 1);
    if (line.empty())
        return;
    if (line == "quit") {
        Q_EMIT quitRequested();
        return;
    }
    std::string error;
    const std::optional<WireMessage> message = messageForCommand(line, &error);
    if (!message) {
        std::cerr << "velmora-device: " << error << std::endl;
        return;
    }
    if (!m_link.send(*message))
        std::cerr << "velmora-device: not connected; nothing sent" << std::endl;
}

}  // namespace velmora
