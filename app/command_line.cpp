#include "app/command_line.h"

#include <cstdio>

#include "companion/control/control_client.h"
#include "companion/control/control_commands.h"

namespace velmora {

namespace {

QString text(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// "velmora status|devices" and "velmora allow|deny|… ID", from the commands offered to people.
QString synopsis() {
    QStringList bare;
    QStringList withID;
    for (const ControlCommand& c : controlCommands()) {
        if (!c.help.empty())
            (c.argument.empty() ? bare : withID) << text(c.name);
    }
    return QStringLiteral("       velmora %1\n       velmora %2 ID\n")
        .arg(bare.join(QLatin1Char('|')), withID.join(QLatin1Char('|')));
}

QString commandHelp() {
    QString out;
    for (const ControlCommand& c : controlCommands()) {
        if (c.help.empty())
            continue;
        const QString call =
            c.argument.empty() ? text(c.name) : text(c.name) + QLatin1Char(' ') + text(c.argument);
        out += QStringLiteral("  %1  %2\n").arg(call, -14).arg(text(c.help));
    }
    return out;
}

}  // namespace

QString usageText() {
    return QStringLiteral("Usage: velmora [--headless] [--no-advertise]\n") + synopsis() +
           QStringLiteral(
               "\n"
               "Runs the Velmora companion: keeps the task list and display settings, serves the "
               "display\ndevices on the local network and AI agents at "
               "http://127.0.0.1:7878/mcp.\n"
               "\n"
               "Options:\n"
               "  --headless      run without the tray icon and panel\n"
               "  --no-advertise  do not announce the companion on the local network (displays "
               "then\n                  connect by address, port 7879)\n"
               "  --help          show this text\n"
               "  --version       show the version\n"
               "\n"
               "Commands (talk to the running companion):\n") +
           commandHelp();
}

CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    QStringList positional;
    for (const QString& arg : arguments) {
        if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            line.kind = CommandLine::Kind::Help;
            return line;
        }
        if (arg == QStringLiteral("--version")) {
            line.kind = CommandLine::Kind::Version;
            return line;
        }
        if (arg == QStringLiteral("--headless")) {
            line.headless = true;
        } else if (arg == QStringLiteral("--no-advertise")) {
            line.advertise = false;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            line.kind = CommandLine::Kind::Bad;
            line.problem = QStringLiteral("unknown option ") + arg;
            return line;
        } else {
            positional.append(arg);
        }
    }
    if (positional.isEmpty())
        return line;
    const ControlCommand* command = findControlCommand(positional.front().toStdString());
    const qsizetype wanted = command && !command->argument.empty() ? 2 : 1;
    if (!command || command->help.empty() || positional.size() != wanted) {
        line.kind = CommandLine::Kind::Bad;
        line.problem = QStringLiteral("bad command line");
        return line;
    }
    line.kind = CommandLine::Kind::Command;
    line.request = {std::string(command->name),
                    wanted == 2 ? positional.back().toStdString() : std::string()};
    return line;
}

int runControlCommand(const ControlRequest& request) {
    auto reply = sendControlRequest(request);
    if (!reply) {
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(reply.error()));
        return 1;
    }
    const std::string& text = reply->text;
    FILE* out = reply->ok ? stdout : stderr;
    std::fprintf(out, "%s%s", reply->ok ? "" : "velmora: ", text.c_str());
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', out);
    return reply->ok ? 0 : 1;
}

}  // namespace velmora
