#include "display/display_options.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "display/input_map.h"
#include "display/night_settings.h"
#include "kit/cli/help_text.h"
#include "kit/cli/options.h"
#include "kit/link/host_names.h"
#include "kit/link/program_folders.h"
#include "kit/link/tls_identity.h"

namespace velmora::display {

namespace {

std::vector<cli::OptionSpec> displayOptions() {
    std::vector<cli::OptionSpec> options{
        {"host", '\0', "ADDR:PORT",
         "connect to the companion at ADDR:PORT instead of finding it on the network (where "
         "either computer runs no avahi-daemon)"},
        {"name", '\0', "NAME",
         "the name the companion shows for this display (default: this computer's name)"},
        {"fullscreen",
         '\0',
         {},
         "start full screen (kiosk): the cursor hides when still, the screen saver is held off "
         "while connected"},
        {"frame-out", '\0', "PATH",
         "write the current frame to PATH as a 40 x 16 PNG whenever it changes"},
        {"frame-stream", '\0', "PATH",
         "write every new frame to PATH (a FIFO or a file; - for standard output) as 1,920 "
         "bytes: red, green and blue of each dot, rows from the top; a slow reader misses "
         "frames"},
        {"output", '\0', "URL",
         "send every frame to a network LED matrix (repeatable, at most 16; see Outputs below)"},
        {"headless",
         '\0',
         {},
         "no window and no display server: the frames go only to the outputs, --frame-out and "
         "--frame-stream"},
        {"12h", '\0', {}, "12-hour clock"},
        {"24h", '\0', {}, "24-hour clock (default: the locale's)"},
        {"no-night-dim", '\0', {}, "no night (the same as --night off)"},
        {"size", '\0', "WxH", "the window's size (default 800x320)"},
        {"config", '\0', "DIR",
         "the display's folder: its identity and display.conf (default: "
         "$XDG_CONFIG_HOME/velmora-display)"},
    };
    for (cli::OptionSpec& o : lightOptions())
        options.push_back(std::move(o));
    options.push_back(cli::helpOption());
    options.push_back(cli::versionOption());
    return options;
}

QString helpText(const std::vector<cli::OptionSpec>& options) {
    std::vector<cli::TableRow> rows{{"Options:"}};
    for (cli::TableRow& row : cli::optionRows(options))
        rows.push_back(std::move(row));
    const std::string optionTable = cli::table(rows, {.maxCell = 28});
    rows = {{"Outputs (--output URL):"}};
    rows.push_back({"ddp://HOST[:PORT]", "DDP, port 4048"});
    rows.push_back({"artnet://HOST[:PORT][?universe=N]", "Art-Net, port 6454, from universe N"});
    rows.push_back({"sacn://HOST[:PORT][?universe=N]", "E1.31 (sACN), port 5568"});
    rows.push_back({"wled://HOST[:PORT]", "WLED's realtime UDP, port 21324"});
    rows.push_back({"ft://HOST[:PORT][?x=X&y=Y&z=Z]", "FlaschenTaschen, port 1337"});
    const std::string text =
        "Usage: velmora-display [OPTION]...\n\n" +
        cli::wrapped(
            "Shows the Velmora companion's clock, tasks, focus timer, messages, picture "
            "and scenes on this computer's screen as a panel of 40 x 16 dots, and takes "
            "keys, clicks and touches to change them. Without --host it finds the "
            "companion on the local network through avahi-daemon (mDNS), and also tries one on "
            "this computer at 127.0.0.1, port 7879 or VELMORA_PEER_PORT, while it finds none. "
            "Without avahi-daemon the panel shows NO DISCOVERY.") +
        '\n' + optionTable + '\n' + cli::table(rows, {.maxCell = 34}) +
        cli::wrapped(
            "Every output also takes, after ? and joined by &: layout=row-major, "
            "column-major, serpentine-rows or serpentine-columns; rotate=0, 90, 180 or "
            "270; flip=none, horizontal or vertical; brightness=0-100; gamma=0.5-4; "
            "panel=WxH; offset=X,Y; keep-last=true or false. A receiver that cannot be "
            "reached is tried again quietly and reported once. On quitting, each receiver is "
            "sent a black frame (E1.31: the end of the stream) unless keep-last=true.",
            2) +
        "\n";
    return QString::fromStdString(text) + QStringLiteral("Keys, pointer and touch:\n") +
           inputTableText() + QStringLiteral("\nSee velmora-display(1) for the rest.\n");
}

}  // namespace

std::optional<DisplayOptions> parseDisplayArguments(const QStringList& arguments, QString* error,
                                                    bool* helpShown) {
    *helpShown = false;
    const std::vector<cli::OptionSpec> specs = displayOptions();
    std::vector<std::string> words;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        words.push_back(arguments[i].toStdString());
    // "-name Desk" as X11 programs write it is --name, not -n -a -m -e.
    const auto read = cli::parseOptions(words, specs, {.singleDashWords = true});
    if (!read) {
        std::string problem = read.error();
        // Qt's own platform option: Qt gets none of the command line.
        if (problem.starts_with("unknown option -platform") ||
            problem.starts_with("unknown option --platform"))
            problem += "; Qt's platform is chosen with QT_QPA_PLATFORM";
        *error = QString::fromStdString(cli::pointingToHelp("velmora-display", problem));
        return std::nullopt;
    }
    const cli::ParsedOptions& parser = *read;
    if (parser.isSet("help") || parser.isSet("version")) {
        *helpShown = true;
        *error = parser.isSet("help")
                     ? helpText(specs)
                     : QStringLiteral("velmora-display ") + QCoreApplication::applicationVersion() +
                           QLatin1Char('\n');
        return std::nullopt;
    }
    if (!parser.positional.empty()) {
        *error = QString::fromStdString(cli::pointingToHelp(
            "velmora-display", "unexpected argument " + parser.positional.front()));
        return std::nullopt;
    }
    const auto value = [&](const char* name) { return QString::fromStdString(parser.value(name)); };
    DisplayOptions options;
    if (!readLightArguments(parser, &options.light, error))
        return std::nullopt;
    if (parser.isSet("host")) {
        const auto given = parseHostOption(value("host"), error);
        if (!given)
            return std::nullopt;
        options.hostAddress = given->address;
        options.hostPort = given->port;
    }
    if (qEnvironmentVariableIsSet("VELMORA_PEER_PORT")) {
        bool ok = false;
        const int port = qEnvironmentVariable("VELMORA_PEER_PORT").toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            *error = QStringLiteral("VELMORA_PEER_PORT must be a port (1 to 65535)");
            return std::nullopt;
        }
        options.localPeerPort = static_cast<quint16>(port);
    }
    if (parser.isSet("name")) {
        options.name = value("name").trimmed();
        if (options.name.isEmpty()) {
            *error = QStringLiteral("--name must not be empty");
            return std::nullopt;
        }
    } else {
        options.name = velmora::prettyHostName(QStringLiteral("Velmora Display"));
    }
    if (parser.isSet("12h") && parser.isSet("24h")) {
        *error = QStringLiteral("--12h and --24h exclude each other");
        return std::nullopt;
    }
    if (parser.isSet("12h"))
        options.use24Hour = false;
    if (parser.isSet("24h"))
        options.use24Hour = true;
    options.dimAtNight = !parser.isSet("no-night-dim");
    options.fullScreen = parser.isSet("fullscreen");
    options.frameOut = value("frame-out");
    options.frameStream = value("frame-stream");
    if ((parser.isSet("frame-out") && options.frameOut.isEmpty()) ||
        (parser.isSet("frame-stream") && options.frameStream.isEmpty())) {
        *error = QStringLiteral("--frame-out and --frame-stream want a path");
        return std::nullopt;
    }
    if (parser.isSet("size")) {
        static const QRegularExpression form(QStringLiteral("^(\\d{1,5})[xX](\\d{1,5})$"));
        const auto m = form.match(value("size"));
        const int w = m.hasMatch() ? m.captured(1).toInt() : 0;
        const int h = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (w < 40 || h < 16 || w > 16384 || h > 16384) {
            *error = QStringLiteral("--size wants WxH from 40x16 to 16384x16384, not \"") +
                     value("size") + QLatin1Char('"');
            return std::nullopt;
        }
        options.windowSize = QSize(w, h);
    }
    options.headless = parser.isSet("headless");
    if (options.headless && (parser.isSet("fullscreen") || parser.isSet("size"))) {
        *error = QStringLiteral("--fullscreen and --size need a window; --headless has none");
        return std::nullopt;
    }
    const std::vector<std::string> urls = parser.values("output");
    if (urls.size() > std::size_t(led::kMaxOutputs)) {
        *error = QStringLiteral("at most %1 --output").arg(led::kMaxOutputs);
        return std::nullopt;
    }
    for (const std::string& url : urls) {
        std::string why;
        auto parsed = led::parseOutputUrl(url, &why);
        if (!parsed) {
            *error = QString::fromStdString(why);
            return std::nullopt;
        }
        options.outputs.push_back(std::move(*parsed));
    }
    options.configDirectory = parser.isSet("config") ? value("config") : defaultConfigDirectory();
    if (options.configDirectory.isEmpty()) {
        *error = QStringLiteral("--config wants a folder");
        return std::nullopt;
    }
    return options;
}

QString defaultConfigDirectory() {
    return programFolders(Program::Display).config;
}

bool readAdmitted(const QString& dir) {
    return QFile::exists(QDir(dir).filePath(QStringLiteral("admitted")));
}

bool writeAdmitted(const QString& dir) {
    return writePrivateFile(QDir(dir).filePath(QStringLiteral("admitted")), "yes\n").has_value();
}

}  // namespace velmora::display
