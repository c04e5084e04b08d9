#include "display/display_options.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "display/input_map.h"
#include "display/night_settings.h"
#include "kit/link/host_names.h"
#include "kit/link/tls_identity.h"

namespace velmora::display {

std::optional<DisplayOptions> parseDisplayArguments(const QStringList& arguments, QString* error,
                                                    bool* helpShown) {
    QCommandLineParser parser;
    // "-name Desk" as X11 programs write it is --name, not -n -a -m -e.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("The Velmora desk display: shows the companion's clock, tasks, focus "
                       "timer, messages, picture and scenes as a panel of 40 x 16 dots.\n\n"
                       "Input:\n") +
        inputTableText());
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Connect to the companion at ADDR:PORT instead "
                                                 "of finding it on the network."),
                                  QStringLiteral("ADDR:PORT"));
    const QCommandLineOption name(
        QStringLiteral("name"),
        QStringLiteral("The name the companion shows for this display (default: this "
                       "computer's name)."),
        QStringLiteral("NAME"));
    const QCommandLineOption fullScreen(QStringLiteral("fullscreen"),
                                        QStringLiteral("Start full screen (kiosk): the cursor "
                                                       "hides when still, the screen saver is "
                                                       "held off while connected."));
    const QCommandLineOption frameOut(
        QStringLiteral("frame-out"),
        QStringLiteral("Write the current frame to PATH as a 40 x 16 PNG whenever it changes."),
        QStringLiteral("PATH"));
    const QCommandLineOption frameStream(
        QStringLiteral("frame-stream"),
        QStringLiteral("Write every new frame to PATH (a FIFO or file, - for standard output) "
                       "as 1,920 bytes: R, G, B of each dot, rows from the top. Frames a slow "
                       "reader cannot take are dropped."),
        QStringLiteral("PATH"));
    const QCommandLineOption hours12(QStringLiteral("12h"), QStringLiteral("12-hour clock."));
    const QCommandLineOption hours24(QStringLiteral("24h"), QStringLiteral("24-hour clock."));
    const QCommandLineOption noDim(QStringLiteral("no-night-dim"),
                                   QStringLiteral("No night (the same as --night off)."));
    const QCommandLineOption size(QStringLiteral("size"),
                                  QStringLiteral("Window size (default 800x320)."),
                                  QStringLiteral("WxH"));
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("Folder of the display's identity (default: $XDG_CONFIG_HOME/Velmora "
                       "Display)."),
        QStringLiteral("DIR"));
    const QCommandLineOption output(
        QStringLiteral("output"),
        QStringLiteral("Send every frame to a network LED matrix (repeatable): ddp://HOST[:4048], "
                       "artnet://HOST[:6454][?universe=N], sacn://HOST[:5568][?universe=N], "
                       "wled://HOST[:21324] or ft://HOST[:1337][?x=X&y=Y&z=Z]. Options after "
                       "?, joined by &: layout=row-major|column-major|serpentine-rows|"
                       "serpentine-columns, rotate=0|90|180|270, flip=none|horizontal|vertical, "
                       "brightness=0-100, gamma=0.5-4, panel=WxH, offset=X,Y, "
                       "keep-last=true|false. The last frame is sent again at least once a "
                       "second; a receiver that cannot be resolved or reached is tried again "
                       "quietly and reported once. On quitting, each receiver is sent a black "
                       "frame (E1.31: the end of the stream) unless keep-last=true."),
        QStringLiteral("URL"));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("No window and no display server: only the outputs, --frame-out and "
                       "--frame-stream show the frames."));
    parser.addOptions({host, name, fullScreen, frameOut, frameStream, hours12, hours24, noDim, size,
                       config, output, headless});
    parser.addOptions(lightOptions());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    *helpShown = false;
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(help) || parser.isSet(version)) {
        *helpShown = true;
        // Read before any application object exists, Qt cannot know the program's name.
        *error = parser.isSet(help)
                     ? parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                 QStringLiteral("velmora-display"))
                     : QStringLiteral("velmora-display ") + QCoreApplication::applicationVersion();
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("Unexpected argument: ") + parser.positionalArguments().front();
        return std::nullopt;
    }
    DisplayOptions options;
    if (!readLightArguments(parser, &options.light, error))
        return std::nullopt;
    if (parser.isSet(host)) {
        const auto given = parseHostOption(parser.value(host), error);
        if (!given)
            return std::nullopt;
        options.hostAddress = given->address;
        options.hostPort = given->port;
    }
    if (parser.isSet(name)) {
        options.name = parser.value(name).trimmed();
        if (options.name.isEmpty()) {
            *error = QStringLiteral("--name must not be empty");
            return std::nullopt;
        }
    } else {
        options.name = velmora::prettyHostName(QStringLiteral("Velmora Display"));
    }
    if (parser.isSet(hours12) && parser.isSet(hours24)) {
        *error = QStringLiteral("--12h and --24h exclude each other");
        return std::nullopt;
    }
    if (parser.isSet(hours12))
        options.use24Hour = false;
    if (parser.isSet(hours24))
        options.use24Hour = true;
    options.dimAtNight = !parser.isSet(noDim);
    options.fullScreen = parser.isSet(fullScreen);
    options.frameOut = parser.value(frameOut);
    options.frameStream = parser.value(frameStream);
    if ((parser.isSet(frameOut) && options.frameOut.isEmpty()) ||
        (parser.isSet(frameStream) && options.frameStream.isEmpty())) {
        *error = QStringLiteral("--frame-out and --frame-stream want a path");
        return std::nullopt;
    }
    if (parser.isSet(size)) {
        static const QRegularExpression form(QStringLiteral("^(\\d{1,5})[xX](\\d{1,5})$"));
        const auto m = form.match(parser.value(size));
        const int w = m.hasMatch() ? m.captured(1).toInt() : 0;
        const int h = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (w < 40 || h < 16 || w > 16384 || h > 16384) {
            *error = QStringLiteral("--size wants WxH from 40x16 to 16384x16384, not \"") +
                     parser.value(size) + QLatin1Char('"');
            return std::nullopt;
        }
        options.windowSize = QSize(w, h);
    }
    options.headless = parser.isSet(headless);
    if (options.headless && (parser.isSet(fullScreen) || parser.isSet(size))) {
        *error = QStringLiteral("--fullscreen and --size need a window; --headless has none");
        return std::nullopt;
    }
    const QStringList urls = parser.values(output);
    if (urls.size() > led::kMaxOutputs) {
        *error = QStringLiteral("at most %1 --output").arg(led::kMaxOutputs);
        return std::nullopt;
    }
    for (const QString& url : urls) {
        std::string why;
        auto parsed = led::parseOutputUrl(url.toStdString(), &why);
        if (!parsed) {
            *error = QString::fromStdString(why);
            return std::nullopt;
        }
        options.outputs.push_back(std::move(*parsed));
    }
    options.configDirectory =
        parser.isSet(config) ? parser.value(config) : defaultConfigDirectory();
    if (options.configDirectory.isEmpty()) {
        *error = QStringLiteral("--config wants a folder");
        return std::nullopt;
    }
    return options;
}

QString defaultConfigDirectory() {
    return userConfigFolder(QStringLiteral("Velmora Display"));
}

bool readAdmitted(const QString& dir) {
    return QFile::exists(QDir(dir).filePath(QStringLiteral("admitted")));
}

bool writeAdmitted(const QString& dir) {
    return writePrivateFile(QDir(dir).filePath(QStringLiteral("admitted")), "yes\n").has_value();
}

}  // namespace velmora::display
