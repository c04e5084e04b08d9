#include "app/command_line.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "companion/control/control_client.h"
#include "companion/control/control_commands.h"
#include "companion/core/icon_file.h"
#include "companion/voice/voice_requests.h"
#include "kit/cli/help_text.h"
#include "kit/cli/options.h"
#include "kit/model/board_json.h"
#include "kit/model/json_support.h"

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
    // Commands of two words, one line per first word: "velmora icon add NAME FILE | remove NAME".
    QStringList groups;
    QList<QStringList> grouped;
    for (const ControlCommand& c : controlCommands()) {
        if (c.help.empty())
            continue;
        if (const auto space = c.name.find(' '); space != std::string_view::npos) {
            const QString group = text(c.name.substr(0, space));
            QString call = text(c.name.substr(space + 1));
            if (!c.argument.empty())
                call += QLatin1Char(' ') + text(c.argument);
            qsizetype i = groups.indexOf(group);
            if (i < 0) {
                groups.append(group);
                grouped.append(QStringList());
                i = groups.size() - 1;
            }
            grouped[i] << call;
            continue;
        }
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
    for (qsizetype i = 0; i < groups.size(); ++i)
        out += QStringLiteral("       velmora ") + groups[i] + QLatin1Char(' ') +
               grouped[i].join(QStringLiteral(" | ")) + QLatin1Char('\n');
    return out;
}

// How many words a command's argument is: "NAME FILE" two, "DEVICE [CODE]" one (the code is
// counted apart), "" none.
qsizetype argumentWords(std::string_view argument) {
    qsizetype words = 0;
    for (const QString& word : text(argument).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        words += word.startsWith(QLatin1Char('[')) ? 0 : 1;
    return words;
}

CommandLine bad(const QString& problem) {
    CommandLine line;
    line.kind = CommandLine::Kind::Bad;
    line.problem = QString::fromStdString(cli::pointingToHelp("velmora", problem.toStdString()));
    return line;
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
    if (question.isEmpty())
        return bad(QStringLiteral("ask wants a question"));
    if (question.size() > VoiceRequests::kMaxTypedQuestion)
        return bad(QStringLiteral("the question is longer than %1 characters")
                       .arg(VoiceRequests::kMaxTypedQuestion));
    line.kind = CommandLine::Kind::Command;
    line.request = {wait ? "ask" : "ask-no-wait", {}, question.toStdString()};
    // Waiting, the answer comes when the agent is done: its runs are limited to two minutes
    // (and the first finds the login shell's PATH, at most 15 s more).
    if (wait)
        line.answerWithin = std::chrono::minutes(3);
    return line;
}

// ---- the board's commands: their options become the JSON request the companion reads with the
// board's readers, so the command line gets the same checks and sentences as every way in.

using json::Json;

const cli::OptionSpec kNameOption{"name", '\0', "NAME",
                                  "the notice's name, to replace or dismiss it"};
const cli::OptionSpec kIconOption{"icon", '\0', "ICON", "an icon name (docs/icons.md)"};
const cli::OptionSpec kColorOption{"color", '\0', "#RRGGBB", "the text's colour"};
const cli::OptionSpec kPriorityOption{"priority", '\0', "PRIORITY", "low, normal, high or urgent"};
const cli::OptionSpec kSecondsOption{"seconds", '\0', "SECONDS",
                                     "how long it shows: 1 to 600 (default 8)"};
const cli::OptionSpec kCardSecondsOption{"seconds", '\0', "SECONDS",
                                         "how long it shows each turn: 2 to 60 (default 6)"};
const cli::OptionSpec kHoldOption{"hold", '\0', {}, "stay until dismissed"};
const cli::OptionSpec kProgressOption{"progress", '\0', "PERCENT",
                                      "a bar on the bottom row, 0 to 100"};
const cli::OptionSpec kChartOption{"chart", '\0', "N,N,...", "up to 40 numbers drawn as bars"};
const cli::OptionSpec kLifetimeOption{
    "lifetime", '\0', "SECONDS",
    "removed this long after its last update: 10 to 2592000 (30 days)"};
const cli::OptionSpec kAllOption{"all", '\0', {}, "every notice"};
const cli::OptionSpec kJsonOption{"json", '\0', {}, "print the answer as JSON"};

// A number as the readers want it; anything else is sent as the string it is, for the reader to
// refuse with its sentence.
Json numberOrWord(const std::string& word) {
    if (auto number = json::parse(word, 1); number && number->is_number())
        return *number;
    return word;
}

Json chartOf(const std::string& list) {
    Json values = Json::array();
    std::size_t from = 0;
    while (true) {
        const auto comma = list.find(',', from);
        values.push_back(numberOrWord(list.substr(from, comma - from)));
        if (comma == std::string::npos)
            return values;
        from = comma + 1;
    }
}

// The fields given as options, in the readers' names.
Json boardFields(const cli::ParsedOptions& read) {
    Json body = Json::object();
    for (const char* text : {"name", "icon", "color", "priority"})
        if (read.isSet(text))
            body[text] = read.value(text);
    for (const char* number : {"seconds", "progress", "lifetime"})
        if (read.isSet(number))
            body[number] = numberOrWord(read.value(number));
    if (read.isSet("hold"))
        body["hold"] = true;
    if (read.isSet("chart"))
        body["chart"] = chartOf(read.value("chart"));
    return body;
}

std::string joinedWords(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i)
        out += (i > from ? " " : "") + words[i];
    return out;
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The control interface takes requests of 32 KiB; a request beyond what any notice or card may
// hold is refused here, by the same reader and with its sentence.
constexpr std::size_t kMaxBoardRequest = 16 * 1024;

CommandLine refusedHere(const std::string& sentence) {
    CommandLine line;
    line.kind = CommandLine::Kind::Bad;
    line.problem = QString::fromStdString(sentence);
    return line;
}

CommandLine boardCommand(std::string command, std::string id, std::string text, bool json) {
    if (text.size() > kMaxBoardRequest) {
        const auto body = json::parse(text);
        const std::optional<BoardRefusal> refusal =
            command == "notify" ? [&]() -> std::optional<BoardRefusal> {
            auto read = readNoticeRequest(*body);
            return read ? std::nullopt : std::optional(read.error());
        }()
            : [&]() -> std::optional<BoardRefusal> {
                  auto read = readCardRequest(*body, id);
                  return read ? std::nullopt : std::optional(read.error());
              }();
        return refusedHere(refusal ? refusal->error : "The request is too long.");
    }
    CommandLine line;
    line.kind = CommandLine::Kind::Command;
    line.request = {std::move(command), std::move(id), std::move(text)};
    line.json = json;
    return line;
}

// `velmora notify|dismiss|card|board …`, the words after the program's own options.
CommandLine boardLine(const QStringList& given) {
    std::vector<std::string> words;
    for (const QString& word : given)
        words.push_back(word.toStdString());
    const std::string verb = words.front();
    std::vector<cli::OptionSpec> specs;
    std::size_t skip = 1;
    if (verb == "notify")
        specs = {kNameOption,    kIconOption, kColorOption,    kPriorityOption,
                 kSecondsOption, kHoldOption, kProgressOption, kJsonOption};
    else if (verb == "dismiss")
        specs = {kAllOption, kJsonOption};
    else if (verb == "board")
        specs = {kJsonOption};
    else {  // card
        if (words.size() < 2 || (words[1] != "set" && words[1] != "remove"))
            return bad(QStringLiteral("card wants set NAME TEXT... or remove NAME"));
        skip = 2;
        if (words[1] == "set")
            specs = {kIconOption,        kColorOption,    kProgressOption, kChartOption,
                     kCardSecondsOption, kLifetimeOption, kJsonOption};
        else
            specs = {kJsonOption};
    }
    const auto read = cli::parseOptions(
        std::vector<std::string>(words.begin() + static_cast<long>(skip), words.end()), specs);
    if (!read)
        return bad(QString::fromStdString(read.error()));
    const bool json = read->isSet("json");
    const auto& positional = read->positional;
    if (verb == "notify") {
        if (positional.empty())
            return bad(QStringLiteral("notify wants TEXT"));
        Json body = boardFields(*read);
        body["text"] = joinedWords(positional, 0);
        return boardCommand("notify", {}, compact(body), json);
    }
    if (verb == "dismiss") {
        if (positional.size() > 1 || (read->isSet("all") && !positional.empty()))
            return bad(QStringLiteral("dismiss wants one NAME, or --all"));
        if (read->isSet("all"))
            return boardCommand("dismiss-all", {}, {}, json);
        return boardCommand("dismiss", positional.empty() ? std::string() : positional[0], {},
                            json);
    }
    if (verb == "board") {
        if (!positional.empty())
            return bad(QStringLiteral("board takes no argument"));
        return boardCommand("board", {}, {}, json);
    }
    if (words[1] == "remove") {
        if (positional.size() != 1)
            return bad(QStringLiteral("card remove wants NAME"));
        return boardCommand("card-remove", positional[0], {}, json);
    }
    if (positional.size() < 2)
        return bad(QStringLiteral("card set wants NAME TEXT"));
    Json body = boardFields(*read);
    body["text"] = joinedWords(positional, 1);
    return boardCommand("card-set", positional[0], compact(body), json);
}

bool isBoardVerb(const QString& word) {
    return word == QStringLiteral("notify") || word == QStringLiteral("dismiss") ||
           word == QStringLiteral("card") || word == QStringLiteral("board");
}

// ---- watching the desktop: `velmora watch [notifications on|off | allow APP [--body] |
// deny APP]`, `velmora quiet on|off`.

bool isWatchVerb(const QString& word) {
    return word == QStringLiteral("watch") || word == QStringLiteral("quiet");
}

bool isOnOff(const QString& word) {
    return word == QStringLiteral("on") || word == QStringLiteral("off");
}

CommandLine watchCommand(std::string command, std::string id = {}, std::string text = {}) {
    CommandLine line;
    line.kind = CommandLine::Kind::Command;
    line.request = {std::move(command), std::move(id), std::move(text)};
    return line;
}

CommandLine watchLine(const QStringList& words) {
    const QString verb = words.front();
    if (verb == QStringLiteral("quiet")) {
        if (words.size() != 2 || !isOnOff(words[1]))
            return bad(QStringLiteral("quiet wants on or off"));
        return watchCommand("quiet", words[1].toStdString());
    }
    if (words.size() == 1)
        return watchCommand("watch");
    const QString what = words[1];
    if (what == QStringLiteral("notifications")) {
        if (words.size() != 3 || !isOnOff(words[2]))
            return bad(QStringLiteral("watch notifications wants on or off"));
        return watchCommand("watch-notifications", words[2].toStdString());
    }
    // Media on the board: the table's "watch player" and "watch microphone".
    if (what == QStringLiteral("player") || what == QStringLiteral("microphone")) {
        if (words.size() != 3 || !isOnOff(words[2]))
            return bad(QStringLiteral("watch %1 wants on or off").arg(what));
        return watchCommand("watch " + what.toStdString(), words[2].toStdString());
    }
    if (what == QStringLiteral("allow") || what == QStringLiteral("deny")) {
        QStringList rest = words.mid(2);
        const bool body =
            what == QStringLiteral("allow") && rest.removeAll(QStringLiteral("--body")) > 0;
        if (rest.size() != 1 || rest[0].isEmpty() ||
            (rest[0].startsWith(QLatin1Char('-')) && rest[0] != QStringLiteral("-")))
            return bad(what == QStringLiteral("allow")
                           ? QStringLiteral("watch allow wants APP [--body]")
                           : QStringLiteral("watch deny wants APP"));
        if (rest[0].size() > 64)
            return bad(QStringLiteral("a program's name is at most 64 characters"));
        return watchCommand(what == QStringLiteral("allow") ? "watch-allow" : "watch-deny",
                            rest[0].toStdString(), body ? "body" : "");
    }
    return bad(
        QStringLiteral("watch wants notifications on|off, allow APP [--body], deny APP, "
                       "player on|off or microphone on|off"));
}

std::vector<cli::OptionSpec> options() {
    return {
        {"headless", '\0', {}, "run without the tray icon and panel"},
        {"no-advertise",
         '\0',
         {},
         "do not announce the companion on the local network (displays then connect by "
         "address, port 7879)"},
        cli::helpOption(),
        cli::versionOption(),
    };
}

// What a word after a command's name may be, in the usage's words.
QString argumentProblem(const ControlCommand& command) {
    if (command.argument.empty())
        return text(command.name) + QStringLiteral(" takes no argument");
    return text(command.name) + QStringLiteral(" wants ") + text(command.argument);
}

}  // namespace

QString usageText() {
    std::vector<cli::TableRow> rows{{"Options:"}};
    for (cli::TableRow& row : cli::optionRows(options()))
        rows.push_back(std::move(row));
    rows.push_back({"Commands (talk to the running companion):"});
    for (const ControlCommand& c : controlCommands()) {
        if (c.help.empty())
            continue;
        std::string call(c.name);
        if (!c.argument.empty())
            call += ' ' + std::string(c.argument);
        rows.push_back({call, std::string(c.help)});
    }
    rows.push_back({"Notices and cards (the running companion's board; docs/notices.md):"});
    rows.push_back({"notify TEXT...",
                    "put up a notice with these options (or replace the one "
                    "of its --name):"});
    for (const cli::OptionSpec& option : {kNameOption, kIconOption, kColorOption, kPriorityOption,
                                          kSecondsOption, kHoldOption, kProgressOption})
        rows.push_back({"  --" + option.name + " " + option.valueName, option.help});
    rows.push_back({"dismiss [NAME]", "take a notice off: NAME, or the one showing"});
    rows.push_back({"dismiss --all", "take every notice off"});
    rows.push_back({"card set NAME TEXT...",
                    "add the card NAME to the clock's rotation, or update it; also with --icon, "
                    "--color, --progress and:"});
    for (const cli::OptionSpec& option : {kChartOption, kCardSecondsOption, kLifetimeOption})
        rows.push_back({"  --" + option.name + " " + option.valueName, option.help});
    rows.push_back({"card remove NAME", "take the card NAME out of the rotation"});
    rows.push_back({"board", "list the notices and the cards"});
    rows.push_back({"--json", "after any of these: print the answer as JSON"});
    rows.push_back({"Watching the desktop (the running companion; docs/desktop.md):"});
    rows.push_back({"watch", "what is watched, and the programs that notified so far"});
    rows.push_back({"watch notifications on|off",
                    "watch the desktop's notifications (only allowed programs show)"});
    rows.push_back({"watch allow APP [--body]",
                    "show APP's notifications on the displays: their summary, or with --body "
                    "their text too"});
    rows.push_back({"watch deny APP", "show APP's notifications no more"});
    rows.push_back({"quiet on|off", "Quiet: no notification reaches the displays"});
    rows.push_back({"Setting up agents (works without the companion running):"});
    rows.push_back({"setup [--yes] [AGENT]",
                    "register the endpoint with AGENT, or with every agent client found; shows "
                    "the change and asks first (--yes or -y: do not ask)"});
    rows.push_back(
        {"setup --list", "every agent client Velmora knows, and where velmora points in it"});
    rows.push_back({"agent [NAME]",
                    "show the voice agent and the installed ones, or choose NAME (a running "
                    "companion takes it at once)"});
    return QStringLiteral("Usage: velmora [--headless] [--no-advertise]\n") + synopsis() +
           QStringLiteral(
               "       velmora notify [--name NAME] [--icon ICON] [--color #RRGGBB]\n"
               "              [--priority PRIORITY] [--seconds SECONDS] [--hold]\n"
               "              [--progress PERCENT] [--json] TEXT...\n"
               "       velmora dismiss [--json] [NAME | --all]\n"
               "       velmora card set [--icon ICON] [--color #RRGGBB] [--progress PERCENT]\n"
               "              [--chart N,N,...] [--seconds SECONDS] [--lifetime SECONDS]\n"
               "              [--json] NAME TEXT...\n"
               "       velmora card remove [--json] NAME\n"
               "       velmora board [--json]\n"
               "       velmora watch [notifications on|off | allow APP [--body] | deny APP]\n"
               "       velmora quiet on|off\n"
               "       velmora setup [--yes] [AGENT]\n"
               "       velmora setup --list\n"
               "       velmora agent [NAME]\n"
               "       velmora -h|--help | -v|--version\n\n") +
           QString::fromStdString(
               cli::wrapped("Runs the Velmora companion: keeps the task list and display "
                            "settings, serves the display devices on the local network and AI "
                            "agents at http://127.0.0.1:7878/mcp.") +
               '\n' + cli::table(rows, {.maxCell = 24}) + "\nSee velmora(1) for the rest.\n");
}

CommandLine parseCommandLine(const QStringList& arguments) {
    // After `ask` every word is the question's (or its --no-wait); after `setup`, its own.
    std::vector<std::string> words;
    qsizetype rest = 0;
    for (; rest < arguments.size(); ++rest) {
        if (arguments[rest] == QStringLiteral("ask") ||
            arguments[rest] == QStringLiteral("setup") || isBoardVerb(arguments[rest]) ||
            isWatchVerb(arguments[rest]))
            break;
        words.push_back(arguments[rest].toStdString());
    }
    const auto read = cli::parseOptions(words, options());
    if (!read)
        return bad(QString::fromStdString(read.error()));
    CommandLine line;
    if (read->isSet("help")) {
        line.kind = CommandLine::Kind::Help;
        return line;
    }
    if (read->isSet("version")) {
        line.kind = CommandLine::Kind::Version;
        return line;
    }
    line.headless = read->isSet("headless");
    line.advertise = !read->isSet("no-advertise");
    QStringList positional;
    for (const std::string& word : read->positional)
        positional.append(QString::fromStdString(word));
    positional += arguments.mid(rest);
    if (positional.isEmpty())
        return line;
    if (positional.front() == QStringLiteral("ask")) {
        CommandLine ask = askLine(positional.mid(1));
        ask.headless = line.headless;
        ask.advertise = line.advertise;
        return ask;
    }
    if (isBoardVerb(positional.front()) && read->positional.empty())
        return boardLine(positional);
    if (isWatchVerb(positional.front()) && read->positional.empty())
        return watchLine(positional);
    if (positional.front() == QStringLiteral("agent")) {
        line.kind = CommandLine::Kind::Agent;
        line.setupArguments = positional.mid(1);
        if (line.setupArguments.size() > 1)
            return bad(QStringLiteral("agent wants at most one NAME"));
        return line;
    }
    if (positional.front() == QStringLiteral("setup")) {
        const QStringList setup = positional.mid(1);
        if (setup.contains(QStringLiteral("--help")) || setup.contains(QStringLiteral("-h"))) {
            line.kind = CommandLine::Kind::Help;
            return line;
        }
        line.kind = CommandLine::Kind::Setup;
        line.setupArguments = setup;
        return line;
    }
    // A command of two words ("icon add") is looked up by both.
    const ControlCommand* command = nullptr;
    if (positional.size() >= 2)
        command =
            findControlCommand((positional[0] + QLatin1Char(' ') + positional[1]).toStdString());
    if (command) {
        positional[0] += QLatin1Char(' ') + positional[1];
        positional.removeAt(1);
    } else {
        command = findControlCommand(positional.front().toStdString());
    }
    if (!command || command->help.empty()) {
        // The first word of commands of two words: which second words it takes.
        QStringList second;
        for (const ControlCommand& c : controlCommands()) {
            const std::string prefix = positional.front().toStdString() + " ";
            if (!c.help.empty() && c.name.starts_with(prefix))
                second << text(c.name.substr(prefix.size()));
        }
        if (!second.isEmpty() && positional.size() >= 2)
            return bad(QStringLiteral("unknown command ") + positional[0] + QLatin1Char(' ') +
                       positional[1]);
        if (!second.isEmpty()) {
            const QString last = second.takeLast();
            return bad(positional.front() + QStringLiteral(" wants ") +
                       (second.isEmpty()
                            ? last
                            : second.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last));
        }
        return bad(QStringLiteral("unknown command ") + positional.front());
    }
    const qsizetype wanted = 1 + argumentWords(command->argument);
    // "allow ID [CODE]": the code may be typed as one word or as its two groups of digits.
    const bool takesCode = command->argument == kRequestArgument;
    const bool fits = positional.size() == wanted ||
                      (takesCode && positional.size() >= 2 && positional.size() <= 4);
    if (!fits)
        return bad(argumentProblem(*command));
    // An icon's name is checked here, so that a bad one is a bad argument (status 2).
    if (command->name.starts_with("icon ") && wanted >= 2) {
        if (auto refused = checkIconName(positional.at(1).toStdString(), "NAME"))
            return bad(QString::fromStdString(refused->error));
    }
    line.kind = CommandLine::Kind::Command;
    line.request = {std::string(command->name),
                    wanted >= 2 ? positional.at(1).toStdString() : std::string(),
                    positional.mid(2).join(QLatin1Char(' ')).toStdString()};
    return line;
}

Result<ControlRequest, std::string> prepareControlRequest(ControlRequest request) {
    if (request.command != "icon add")
        return request;
    // The file is the person's own, read here, where its path means what they typed; the
    // companion gets the icon made of it.
    const QString path = QString::fromStdString(request.text);
    auto image = loadIconFile(path, path);
    if (!image)
        return unexpected(image.error());
    auto encoded = encodeIcon({request.id, std::move(*image)});
    if (!encoded)
        return unexpected(encoded.error().message);
    request.text = encoded->dump();
    return request;
}

int runControlCommand(const ControlRequest& given, std::chrono::milliseconds answerWithin,
                      bool json) {
    const auto request = prepareControlRequest(given);
    if (!request) {
        std::fprintf(stderr, "velmora: %s\n", request.error().c_str());
        return 2;
    }
    auto reply = sendControlRequest(*request, answerWithin);
    if (!reply) {
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(reply.error()));
        return 1;
    }
    const std::string& text = reply->text;
    // Scripts read the JSON on standard output, a failure's too; people the sentence.
    if (json && !reply->json.empty())
        std::fprintf(stdout, "%s\n", reply->json.c_str());
    if (!json || !reply->ok || reply->json.empty()) {
        FILE* out = reply->ok ? stdout : stderr;
        std::fprintf(out, "%s%s", reply->ok ? "" : "velmora: ", text.c_str());
        if (!text.empty() && text.back() != '\n')
            std::fputc('\n', out);
    }
    if (reply->ok)
        return 0;
    return reply->badArgument ? 2 : 1;
}

}  // namespace velmora
