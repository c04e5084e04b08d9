#include "app/command_line.h"

#include <cstdio>

#include "companion/control/control_client.h"
#include "companion/control/control_commands.h"
#include "companion/voice/voice_requests.h"

namespace velmora {

namespace {

QString text(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// "velmora status|devices", "velmora allow|deny|… ID", "velmora ask [--no-wait] QUESTION...":
// one line per kind of argument, from the commands offered to people.
QString synopsis() {
    QStringList arguments;
    QList<QStringList> names;
    for (const ControlCommand& c : controlCommands()) {
        if (c.help.empty())
            continue;
        const QString argument = text(c.argument);
        qsizetype i = arguments.indexOf(argument);
        if (i < 0) {
            arguments.append(argument);
            names.append(QStringList());
            i = arguments.size() - 1;
        }
        names[i] << text(c.name);
    }
    QString out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        out += QStringLiteral("       velmora ") + names[i].join(QLatin1Char('|'));
        if (!arguments[i].isEmpty())
            out += QLatin1Char(' ') + arguments[i];
        out += QLatin1Char('\n');
    }
    return out;
}

// `velmora ask [--no-wait] QUESTION...`: the words after it are the question.
CommandLine askLine(QStringList words) {
    CommandLine line;
    bool wait = true;
    if (!words.isEmpty() && words.front() == QStringLiteral("--no-wait")) {
        wait = false;
        words.removeFirst();
    }
    if (!words.isEmpty() && words.front() == QStringLiteral("--"))
        words.removeFirst();
    const QString question = words.join(QLatin1Char(' ')).trimmed();
    if (question.isEmpty()) {
        line.kind = CommandLine::Kind::Bad;
        line.problem = QStringLiteral("ask what?");
        return line;
    }
    if (question.size() > VoiceRequests::kMaxTypedQuestion) {
        line.kind = CommandLine::Kind::Bad;
        line.problem = QStringLiteral("the question is longer than %1 characters.")
                           .arg(VoiceRequests::kMaxTypedQuestion);
        return line;
    }
    line.kind = CommandLine::Kind::Command;
    line.request = {wait ? "ask" : "ask-no-wait", {}, question.toStdString()};
    // Waiting, the answer comes when the agent is done: its runs are limited to two minutes
    // (and the first finds the login shell's PATH, at most 15 s more).
    if (wait)
        line.answerWithin = std::chrono::minutes(3);
    return line;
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
           QStringLiteral("       velmora setup [--yes] [AGENT] | setup --list\n") +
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
           commandHelp() +
           QStringLiteral(
               "\nSetting up agents (works without the companion running):\n"
               "  setup [AGENT]   register the endpoint with AGENT, or with every agent "
               "client found;\n"
               "                  shows the change and asks first (--yes: do not ask)\n"
               "  setup --list    every agent client Velmora knows, and where velmora "
               "points in it\n");
}

CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    QStringList positional;
    for (const QString& arg : arguments) {
        // After `ask` every word is the question's (or its --no-wait); after `setup`, its own.
        if (!positional.isEmpty() && (positional.front() == QStringLiteral("ask") ||
                                      positional.front() == QStringLiteral("setup"))) {
            positional.append(arg);
            continue;
        }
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
    if (positional.front() == QStringLiteral("ask")) {
        CommandLine ask = askLine(positional.mid(1));
        ask.headless = line.headless;
        ask.advertise = line.advertise;
        return ask;
    }
    if (positional.front() == QStringLiteral("setup")) {
        line.kind = CommandLine::Kind::Setup;
        line.setupArguments = positional.mid(1);
        return line;
    }
    const ControlCommand* command = findControlCommand(positional.front().toStdString());
    const qsizetype wanted = command && !command->argument.empty() ? 2 : 1;
    // "allow ID [CODE]": the code may be typed as one word or as its two groups of digits.
    const bool takesCode = command && command->argument == kRequestArgument;
    const bool fits = positional.size() == wanted ||
                      (takesCode && positional.size() >= 2 && positional.size() <= 4);
    if (!command || command->help.empty() || !fits) {
        line.kind = CommandLine::Kind::Bad;
        line.problem = QStringLiteral("bad command line");
        return line;
    }
    line.kind = CommandLine::Kind::Command;
    line.request = {std::string(command->name),
                    wanted == 2 ? positional.at(1).toStdString() : std::string(),
                    positional.mid(2).join(QLatin1Char(' ')).toStdString()};
    return line;
}

int runControlCommand(const ControlRequest& request, std::chrono::milliseconds answerWithin) {
    auto reply = sendControlRequest(request, answerWithin);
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
