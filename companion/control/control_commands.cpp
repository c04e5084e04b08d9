#include "companion/control/control_commands.h"

#include <algorithm>

#include "companion/control/device_choice.h"
#include "companion/core/board_answers.h"
#include "companion/core/board_keeper.h"
#include "companion/core/companion.h"
#include "companion/core/companion_store.h"
#include "companion/core/device_admission.h"
#include "companion/core/icon_store.h"
#include "kit/compositor/icons.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

std::string dateText(const std::optional<Date>& d) {
    if (!d)
        return "never";
    return d->iso8601Seconds().value_or("never");
}

// A name or id as a terminal may show it: control characters (escape sequences, line breaks)
// become "?" so that a device cannot draw on the user's terminal.
std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += '?';  // a C1 control character (U+0080 to U+009F)
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The devices a command can act on, as chooseDevice() matches them.
std::vector<DeviceCandidate> candidatesOf(const std::vector<KnownDevice>& devices) {
    std::vector<DeviceCandidate> out;
    out.reserve(devices.size());
    for (const KnownDevice& d : devices)
        out.push_back({d.id, d.name, d.verificationCode});
    return out;
}

// Which devices a command acts on, for its messages.
enum class Among { Requests, Known, Both };

std::vector<DeviceCandidate> candidatesAmong(const DeviceAdmission& admission, Among among) {
    std::vector<DeviceCandidate> out;
    if (among != Among::Known)
        out = candidatesOf(admission.requests());
    if (among != Among::Requests) {
        auto known = candidatesOf(admission.knownDevices());
        out.insert(out.end(), known.begin(), known.end());
    }
    return out;
}

// The words typed after the command, for messages.
std::string typedWords(const ControlRequest& r) {
    return r.text.empty() ? r.id : r.id + " " + r.text;
}

// "Desk one (id 3127…, code 1234 5678)".
std::string described(const DeviceCandidate& c) {
    return printable(c.name) + " (id " + printable(c.id) +
           (c.code.empty() ? std::string() : ", code " + c.code) + ")";
}

// Words that name no device. When they name one of the other kind (a known device for allow,
// a waiting one for disconnect), the reply says so and what to do instead.
ControlReply unknownDevice(const ControlRequest& r, const DeviceAdmission& admission, Among among) {
    const std::string words = "\"" + printable(typedWords(r)) + "\"";
    if (among == Among::Both)
        return {false, "No known or waiting device has the id, name or code " + words +
                           " (velmora devices lists them)."};
    const auto other =
        candidatesAmong(admission, among == Among::Requests ? Among::Known : Among::Requests);
    const DeviceChoice elsewhere = chooseDevice(r.id, r.text, other);
    if (among == Among::Known) {
        std::string text = "No known device has the id or name " + words;
        if (elsewhere.kind != DeviceChoice::Kind::Found)
            return {false, text + " (velmora devices lists the known devices)."};
        return {false, text + ". " + described(elsewhere.matches.front()) +
                           " is waiting for approval: velmora allow or velmora deny decides."};
    }
    std::string text = "No device waiting for approval has the id, name or code " + words;
    if (elsewhere.kind != DeviceChoice::Kind::Found)
        return {false, text + " (velmora devices lists the waiting requests)."};
    const DeviceCandidate& c = elsewhere.matches.front();
    const KnownDevice* device = admission.knownDevice(c.id);
    const bool allowed = device && device->allowed;
    text += ". " + described(c) + " is a known device";
    if (allowed == (r.command == "allow"))
        return {false, text + ", " + (allowed ? "allowed" : "refused") + " already."};
    return {false,
            text + (allowed ? ", allowed; velmora disconnect " : ", refused; velmora reconnect ") +
                printable(c.id) + (allowed ? " refuses it." : " lets it in again.")};
}

// Words that name several devices: which, and how to say one.
ControlReply ambiguousDevice(const ControlRequest& r, const DeviceChoice& choice, Among among) {
    constexpr std::size_t kListed = 8;
    std::string text = "\"" + printable(typedWords(r)) + "\" could be " +
                       std::to_string(choice.matches.size()) + " devices: ";
    for (std::size_t i = 0; i < choice.matches.size() && i < kListed; ++i)
        text += (i > 0 ? ", " : "") + described(choice.matches[i]);
    if (choice.matches.size() > kListed)
        text += " and " + std::to_string(choice.matches.size() - kListed) + " more";
    text += among == Among::Known ? ". Say which by its id" : ". Say which by its id or code";
    return {false, text + " (velmora devices lists them)."};
}

// "Allowed 3127…." for the id typed, "Allowed 3127… (Kitchen)." for what it was found by.
std::string doneText(std::string_view verb, const ControlRequest& r, const DeviceChoice& choice) {
    std::string text = std::string(verb) + " " + printable(choice.id);
    if (r.id != choice.id)
        text += " (" + printable(choice.matches.front().name) + ")";
    return text + ".";
}

// A decision that was not carried out, said for people.
ControlReply refusal(const DecisionError& error, std::string_view command, const std::string& id,
                     const std::string& code) {
    switch (error.code) {
        case DecisionError::Code::NotFound:
            if (!code.empty())
                return {false, "No request with id \"" + printable(id) + "\" shows the code " +
                                   printable(code) + "."};
            return {false, "No device has the id \"" + printable(id) + "\"."};
        case DecisionError::Code::Ambiguous:
            return {false, "More than one device asks with id \"" + printable(id) +
                               "\"; say which by the code it shows: velmora " +
                               std::string(command) + " " + printable(id) +
                               " CODE (velmora devices lists the codes)."};
        case DecisionError::Code::NotSaved:
            return {false, "Nothing changed: " + error.reason + "."};
        case DecisionError::Code::NotCheckable:
            return {false, "Not allowed: " + error.reason + "."};
    }
    return {false, "Nothing changed."};
}

ControlReply answerDevices(const ControlRequest&, ControlTargets& t) {
    const DeviceAdmission& admission = t.admission;
    std::string text = "Known devices:\n";
    if (admission.knownDevices().empty())
        text += "  (none)\n";
    for (const auto& d : admission.knownDevices()) {
        const bool connected = admission.connectedIDs().contains(QString::fromStdString(d.id));
        text += "  " + printable(d.id) + "\t" + printable(d.name) + "\t" +
                (d.allowed ? "allowed" : "refused") + "\t" +
                (connected ? "connected" : "not connected") + "\tlast seen " +
                dateText(d.lastSeen) + "\n";
    }
    text += "Waiting requests:\n";
    if (admission.requests().empty())
        text += "  (none)\n";
    // The code lets the person check the request against what the display shows.
    // Two certificates asking with one id are two lines; the later says it is a second claim.
    for (const auto& r : admission.requests())
        text += "  " + printable(r.id) + "\t" + printable(r.name) + "\tcode " +
                (r.verificationCode.empty() ? std::string("none") : r.verificationCode) +
                "\tasked " + dateText(r.lastSeen) +
                (r.secondClaim ? "\tsecond claim to this id" : "") + "\n";
    return {true, text};
}

ControlReply answerStatus(const ControlRequest&, ControlTargets& t) {
    const QStringList names = t.admission.connectedDeviceNames();
    std::string text = "MCP endpoint: " + t.companion.mcpStatus().toStdString() + "\n";
    text += "Discovery: " + printable(t.companion.discoveryText().toStdString()) + "\n";
    text += "Connected devices: " +
            (names.isEmpty() ? std::string("none")
                             : printable(names.join(QStringLiteral(", ")).toStdString())) +
            "\n";
    text += "Waiting requests: " + std::to_string(t.admission.requests().size()) + "\n";
    if (t.board) {
        const auto count = [](std::size_t n, const char* one, const char* many) {
            return std::to_string(n) + (n == 1 ? one : many);
        };
        text += "Board: " + count(t.board->board().notices().size(), " notice", " notices") + ", " +
                count(t.board->board().cards().size(), " card", " cards") + "\n";
    }
    if (t.mqttStatus)
        text += "MQTT: " + printable(t.mqttStatus()) + "\n";
    if (!t.store.saveFailure().isEmpty())
        text += t.store.saveFailure().toStdString() + "\n";
    return {true, text};
}

// The device the words name among `among`, or the reply that says why there is none.
Result<DeviceChoice, ControlReply> choose(const ControlRequest& r, const DeviceAdmission& admission,
                                          Among among) {
    const auto candidates = candidatesAmong(admission, among);
    DeviceChoice choice = chooseDevice(r.id, r.text, candidates);
    switch (choice.kind) {
        case DeviceChoice::Kind::Found:
            return choice;
        case DeviceChoice::Kind::Ambiguous:
            return unexpected(ambiguousDevice(r, choice, among));
        case DeviceChoice::Kind::Unknown:
            break;
    }
    return unexpected(unknownDevice(r, admission, among));
}

ControlReply answerAllow(const ControlRequest& r, ControlTargets& t) {
    auto choice = choose(r, t.admission, Among::Requests);
    if (!choice)
        return choice.error();
    if (auto done = t.admission.allowRequest(QString::fromStdString(choice->id),
                                             QString::fromStdString(choice->code));
        !done)
        return refusal(done.error(), "allow", choice->id, choice->code);
    return {true, doneText("Allowed", r, *choice)};
}

ControlReply answerDeny(const ControlRequest& r, ControlTargets& t) {
    auto choice = choose(r, t.admission, Among::Requests);
    if (!choice)
        return choice.error();
    if (auto done = t.admission.denyRequest(QString::fromStdString(choice->id),
                                            QString::fromStdString(choice->code));
        !done)
        return refusal(done.error(), "deny", choice->id, choice->code);
    return {true, doneText("Denied", r, *choice)};
}

ControlReply answerDisconnect(const ControlRequest& r, ControlTargets& t) {
    auto choice = choose(r, t.admission, Among::Known);
    if (!choice)
        return choice.error();
    if (auto done = t.admission.disconnectDevice(QString::fromStdString(choice->id)); !done)
        return refusal(done.error(), "disconnect", choice->id, {});
    return {true, doneText("Disconnected", r, *choice)};
}

ControlReply answerReconnect(const ControlRequest& r, ControlTargets& t) {
    auto choice = choose(r, t.admission, Among::Known);
    if (!choice)
        return choice.error();
    if (auto done = t.admission.reconnectDevice(QString::fromStdString(choice->id)); !done)
        return refusal(done.error(), "reconnect", choice->id, {});
    return {true, doneText("Reconnected", r, *choice)};
}

// Forgetting clears every claim to the id: the remembered device and any waiting requests.
ControlReply answerForget(const ControlRequest& r, ControlTargets& t) {
    auto choice = choose(r, t.admission, Among::Both);
    if (!choice)
        return choice.error();
    if (auto done = t.admission.forgetDevice(QString::fromStdString(choice->id)); !done)
        return refusal(done.error(), "forget", choice->id, {});
    return {true, doneText("Forgot", r, *choice)};
}

// "ask-no-wait": the typed request is made and the answer comes at once; the reply only scrolls
// on the displays. ("ask", which waits for the agent, is answered by the application when the
// agent is done.)
ControlReply answerAskNoWait(const ControlRequest& r, ControlTargets& t) {
    if (!t.ask)
        return {false, "This Velmora cannot ask its agent."};
    return t.ask(r.text);
}

ControlReply answerAskLater(const ControlRequest&, ControlTargets&) {
    return {false, "This Velmora cannot ask its agent."};
}

// "endpoint": where agents reach this companion, for `velmora setup` and for people setting up
// an agent by hand.
ControlReply answerEndpoint(const ControlRequest&, ControlTargets& t) {
    if (t.endpointURL.empty())
        return {false, "This Velmora has no agent endpoint."};
    return {true, t.endpointURL};
}

// ---- the board: the command line sends its request as JSON, read here by the same readers as
// every other way in; the reply carries the keeper's sentence and the answer as JSON.

constexpr char kCommandLineSource[] = "cli";
constexpr char kNoBoard[] = "This Velmora has no board.";

std::string compact(const json::Json& value) {
    return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

ControlReply boardRefused(const BoardRefusal& refusal) {
    ControlReply reply{false, refusal.error, compact(boardRefusalJson(refusal))};
    reply.badArgument = refusal.kind == BoardRefusal::Kind::BadField;
    return reply;
}

ControlReply boardAnswered(const Result<BoardAnswer, BoardRefusal>& done, const BoardKeeper& keeper,
                           const std::vector<std::string>& ignored = {}) {
    if (!done)
        return boardRefused(done.error());
    return {true, done->sentence, compact(boardAnswerJson(*done, keeper.boardJson(), ignored))};
}

// The JSON object the command line sent; a refusal when it is not one (not our command line).
Result<json::Json, ControlReply> requestBody(const ControlRequest& r) {
    auto body = json::parse(r.text, 4096);
    if (!body || !body->is_object()) {
        ControlReply reply{false, "The request is not a JSON object."};
        reply.badArgument = true;
        return unexpected(std::move(reply));
    }
    return std::move(*body);
}

ControlReply answerNotify(const ControlRequest& r, ControlTargets& t) {
    if (!t.board)
        return {false, kNoBoard};
    auto body = requestBody(r);
    if (!body)
        return body.error();
    auto read = readNoticeRequest(*body);
    if (!read)
        return boardRefused(read.error());
    const std::vector<std::string> ignored = read->ignored;
    return boardAnswered(t.board->notify(std::move(*read), kCommandLineSource), *t.board, ignored);
}

// "dismiss": the notice named by id, or without one the notice showing.
ControlReply answerDismiss(const ControlRequest& r, ControlTargets& t) {
    if (!t.board)
        return {false, kNoBoard};
    if (r.id.empty())
        return boardAnswered(t.board->dismiss(std::nullopt), *t.board);
    if (auto bad = checkRecordName(r.id))
        return boardRefused(*bad);
    return boardAnswered(t.board->dismiss(r.id), *t.board);
}

ControlReply answerDismissAll(const ControlRequest&, ControlTargets& t) {
    if (!t.board)
        return {false, kNoBoard};
    return boardAnswered(t.board->dismissAll(), *t.board);
}

// "card-set": the card named by id, its fields in text as JSON.
ControlReply answerCardSet(const ControlRequest& r, ControlTargets& t) {
    if (!t.board)
        return {false, kNoBoard};
    auto body = requestBody(r);
    if (!body)
        return body.error();
    auto read = readCardRequest(*body, r.id);
    if (!read)
        return boardRefused(read.error());
    const std::vector<std::string> ignored = read->ignored;
    return boardAnswered(t.board->setCard(std::move(*read), kCommandLineSource), *t.board, ignored);
}

ControlReply answerCardRemove(const ControlRequest& r, ControlTargets& t) {
    if (!t.board)
        return {false, kNoBoard};
    if (auto bad = checkRecordName(r.id))
        return boardRefused(*bad);
    return boardAnswered(t.board->removeCard(r.id), *t.board);
}

ControlReply answerBoard(const ControlRequest&, ControlTargets& t) {
    if (!t.board)
        return {false, kNoBoard};
    return {true, boardText(t.board->board()), compact(t.board->boardJson())};
}

ControlReply answerShowPanel(const ControlRequest&, ControlTargets& t) {
    if (!t.showPanel)
        return {false, "This Velmora runs without a panel (--headless)."};
    t.showPanel();
    return {true, "Showing the panel of the running Velmora."};
}

// ---- the person's icons

ControlReply noIcons() {
    return {false, "This Velmora keeps no icons."};
}

std::string iconName(const std::string& name) {
    return "\"" + printable(name) + "\"";
}

// "icon add": the icon the command line made of the file, in icon_image.h's JSON form.
ControlReply answerIconAdd(const ControlRequest& r, ControlTargets& t) {
    if (!t.icons)
        return noIcons();
    const auto doc = json::parse(r.text);
    if (!doc)
        return {false, "The icon did not arrive whole."};
    auto icon = decodeIcon(*doc);
    if (!icon)
        return {false, "The icon " + iconName(r.id) + " cannot be kept: " + icon.error().message};
    if (icon->name != r.id)
        return {false,
                "The icon's name is " + iconName(icon->name) + ", not " + iconName(r.id) + "."};
    const auto added = t.icons->add(*icon);
    if (!added) {
        ControlReply refused{false, added.error().sentence};
        refused.badArgument = added.error().kind == IconStoreError::Kind::BadName;
        return refused;
    }
    const std::size_t frames = icon->image.frames.size();
    std::string text = (added->replaced ? "Replaced the icon " : "Added the icon ") +
                       iconName(icon->name) + " (" + std::to_string(frames) +
                       (frames == 1 ? " frame)" : " frames)");
    if (added->overridesBuiltin && !added->replaced)
        text += "; it shows in place of the built-in one";
    return {true, text + "."};
}

ControlReply answerIconRemove(const ControlRequest& r, ControlTargets& t) {
    if (!t.icons)
        return noIcons();
    if (auto removed = t.icons->remove(r.id); !removed)
        return {false, removed.error().sentence};
    if (compositor::builtinIcon(r.id))
        return {true, "Removed your icon " + iconName(r.id) + "; the built-in one shows again."};
    return {true, "Removed the icon " + iconName(r.id) + "."};
}

ControlReply answerIconList(const ControlRequest&, ControlTargets& t) {
    if (!t.icons)
        return noIcons();
    const auto& icons = t.icons->icons();
    std::string text = "Your icons (" + std::to_string(icons.size()) + " of " +
                       std::to_string(kMaxUserIcons) + "):\n";
    if (icons.empty())
        text += "  (none; velmora icon add NAME FILE adds one)\n";
    for (const auto& [name, image] : icons) {
        const std::size_t frames = image.frames.size();
        text += "  " + printable(name) + "\t" + std::to_string(frames) +
                (frames == 1 ? " frame" : " frames") +
                (compositor::builtinIcon(name) ? "\tin place of the built-in one" : "") + "\n";
    }
    if (!t.icons->problems().empty()) {
        text += "Files skipped when the icons were read:\n";
        for (const IconFileProblem& problem : t.icons->problems())
            text += "  " + printable(problem.file.toStdString()) + "\t" + problem.reason + "\n";
    }
    const auto builtin = compositor::builtinIconNames();
    text += "Built-in icons (" + std::to_string(builtin.size()) + "):";
    std::size_t column = 100;
    for (std::string_view name : builtin) {
        if (column + 1 + name.size() > 76) {
            text += "\n ";
            column = 1;
        }
        text += " " + std::string(name);
        column += 1 + name.size();
    }
    return {true, text + "\n"};
}

// ---- media on the board: "watch player on|off", "watch microphone on|off".

ControlReply answerMediaWatch(const ControlRequest& r, ControlTargets& t, const std::string& what) {
    if (!t.watchMedia)
        return {false, "This Velmora does not watch the desktop's media."};
    if (r.id != "on" && r.id != "off") {
        ControlReply refused{false, "watch " + what + " wants on or off."};
        refused.badArgument = true;
        return refused;
    }
    return t.watchMedia(what, r.id == "on");
}

ControlReply answerWatchPlayer(const ControlRequest& r, ControlTargets& t) {
    return answerMediaWatch(r, t, "player");
}

ControlReply answerWatchMicrophone(const ControlRequest& r, ControlTargets& t) {
    return answerMediaWatch(r, t, "microphone");
}

// ---- watching the desktop (the command line reads the words itself: command_line.cpp)

ControlReply answerDesktopWatch(const ControlRequest& r, ControlTargets& t) {
    if (!t.desktopWatch)
        return {false, "This Velmora does not watch the desktop."};
    return t.desktopWatch(r);
}

// The one list of commands: the usage text, the command line's parser and the answers are all
// made from it.
constexpr ControlCommand kCommands[] = {
    {"status", "",
     "show the MCP endpoint's state, how displays find this computer, and the connected devices",
     answerStatus},
    {"devices", "",
     "list known devices and waiting requests (DEVICE: an id or its start, a name, a code)",
     answerDevices},
    {"allow", kRequestArgument, "let a waiting device in (CODE: which, when several ask as one id)",
     answerAllow},
    {"deny", kRequestArgument, "refuse a waiting device (CODE: which, when several ask as one id)",
     answerDeny},
    {"disconnect", kDeviceArgument, "refuse a known device and drop its connection",
     answerDisconnect},
    {"reconnect", kDeviceArgument, "allow a known device again", answerReconnect},
    {"forget", kDeviceArgument, "remove a known device and every request with its id",
     answerForget},
    {"ask", kQuestionArgument,
     "ask the agent chosen in the panel; prints its reply (--no-wait: return at once)",
     answerAskLater},
    {"ask-no-wait", "QUESTION...", "", answerAskNoWait},
    {"endpoint", "", "print the URL agents reach this Velmora at", answerEndpoint},
    {"icon add", kIconAddArgument,
     "add your own icon NAME from FILE, an 8 x 8 PNG or an animated GIF of up to 32 frames "
     "(a built-in NAME: yours shows in its place)",
     answerIconAdd},
    {"icon remove", "NAME", "remove your own icon NAME", answerIconRemove},
    {"icon list", "", "list your own icons and the built-in ones", answerIconList},
    {"watch player", kOnOffArgument,
     "show what a media player plays as a card on your displays (off unless switched on)",
     answerWatchPlayer},
    {"watch microphone", kOnOffArgument,
     "show ON AIR on your displays while a program records from a microphone (off unless "
     "switched on)",
     answerWatchMicrophone},
    // A second `velmora` on a desktop asks the running one to show its panel.
    {"show-panel", "", "", answerShowPanel},
    // The board's commands have options of their own: the command line reads them itself
    // (command_line.cpp) and lists them in its usage.
    {"notify", "", "", answerNotify},
    {"dismiss", "", "", answerDismiss},
    {"dismiss-all", "", "", answerDismissAll},
    {"card-set", "", "", answerCardSet},
    {"card-remove", "", "", answerCardRemove},
    {"board", "", "", answerBoard},
    // Watching the desktop.
    {"watch", "", "", answerDesktopWatch},
    {"watch-notifications", "", "", answerDesktopWatch},
    {"watch-allow", "", "", answerDesktopWatch},
    {"watch-deny", "", "", answerDesktopWatch},
    {"quiet", "", "", answerDesktopWatch},
};

}  // namespace

std::span<const ControlCommand> controlCommands() {
    return kCommands;
}

const ControlCommand* findControlCommand(std::string_view name) {
    for (const ControlCommand& command : kCommands)
        if (command.name == name)
            return &command;
    return nullptr;
}

ControlReply answerControlRequest(const ControlRequest& request, ControlTargets& targets) {
    if (const ControlCommand* command = findControlCommand(request.command))
        return command->answer(request, targets);
    return {false, "Unknown command \"" + printable(request.command) + "\"."};
}

ControlReply answerControlRequest(const ControlRequest& request, DeviceAdmission& admission,
                                  const Companion& companion, const CompanionStore& store) {
    ControlTargets targets{admission, companion, store, {}};
    return answerControlRequest(request, targets);
}

}  // namespace velmora
