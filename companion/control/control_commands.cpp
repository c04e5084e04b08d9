#include "companion/control/control_commands.h"

#include <algorithm>

#include "companion/core/companion.h"
#include "companion/core/companion_store.h"
#include "companion/core/device_admission.h"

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

bool waiting(const DeviceAdmission& admission, const std::string& id) {
    const auto& list = admission.requests();
    return std::any_of(list.begin(), list.end(), [&](const KnownDevice& d) { return d.id == id; });
}

bool known(const DeviceAdmission& admission, const std::string& id) {
    const auto& list = admission.knownDevices();
    return std::any_of(list.begin(), list.end(), [&](const KnownDevice& d) { return d.id == id; });
}

ControlReply notWaiting(const std::string& id) {
    return {false, "No device with id \"" + printable(id) + "\" is waiting for approval."};
}

ControlReply notKnown(const std::string& id) {
    return {false, "No known device has id \"" + printable(id) + "\"."};
}

// A decision that was not carried out, said for people.
ControlReply refusal(const DecisionError& error, std::string_view command, const std::string& id,
                     const std::string& code) {
    switch (error.code) {
        case DecisionError::Code::NotFound:
            if (!code.empty())
                return {false, "No request with id \"" + printable(id) + "\" shows the code " +
                                   printable(code) + "."};
            return notKnown(id);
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
    text += "Connected devices: " +
            (names.isEmpty() ? std::string("none")
                             : printable(names.join(QStringLiteral(", ")).toStdString())) +
            "\n";
    text += "Waiting requests: " + std::to_string(t.admission.requests().size()) + "\n";
    if (!t.store.saveFailure().isEmpty())
        text += t.store.saveFailure().toStdString() + "\n";
    return {true, text};
}

ControlReply answerAllow(const ControlRequest& r, ControlTargets& t) {
    if (!waiting(t.admission, r.id))
        return notWaiting(r.id);
    if (auto done =
            t.admission.allowRequest(QString::fromStdString(r.id), QString::fromStdString(r.text));
        !done)
        return refusal(done.error(), "allow", r.id, r.text);
    return {true, "Allowed " + printable(r.id) + "."};
}

ControlReply answerDeny(const ControlRequest& r, ControlTargets& t) {
    if (!waiting(t.admission, r.id))
        return notWaiting(r.id);
    if (auto done =
            t.admission.denyRequest(QString::fromStdString(r.id), QString::fromStdString(r.text));
        !done)
        return refusal(done.error(), "deny", r.id, r.text);
    return {true, "Denied " + printable(r.id) + "."};
}

ControlReply answerDisconnect(const ControlRequest& r, ControlTargets& t) {
    if (!known(t.admission, r.id))
        return notKnown(r.id);
    if (auto done = t.admission.disconnectDevice(QString::fromStdString(r.id)); !done)
        return refusal(done.error(), "disconnect", r.id, {});
    return {true, "Disconnected " + printable(r.id) + "."};
}

ControlReply answerReconnect(const ControlRequest& r, ControlTargets& t) {
    if (!known(t.admission, r.id))
        return notKnown(r.id);
    if (auto done = t.admission.reconnectDevice(QString::fromStdString(r.id)); !done)
        return refusal(done.error(), "reconnect", r.id, {});
    return {true, "Reconnected " + printable(r.id) + "."};
}

// Forgetting clears every claim to the id: the remembered device and any waiting requests.
ControlReply answerForget(const ControlRequest& r, ControlTargets& t) {
    if (!known(t.admission, r.id) && !waiting(t.admission, r.id))
        return notKnown(r.id);
    if (auto done = t.admission.forgetDevice(QString::fromStdString(r.id)); !done)
        return refusal(done.error(), "forget", r.id, {});
    return {true, "Forgot " + printable(r.id) + "."};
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

ControlReply answerShowPanel(const ControlRequest&, ControlTargets& t) {
    if (!t.showPanel)
        return {false, "This Velmora runs without a panel (--headless)."};
    t.showPanel();
    return {true, "Showing the panel of the running Velmora."};
}

// The one list of commands: the usage text, the command line's parser and the answers are all
// made from it.
constexpr ControlCommand kCommands[] = {
    {"status", "", "show the MCP endpoint's state and the connected devices", answerStatus},
    {"devices", "", "list known devices and waiting requests", answerDevices},
    {"allow", kRequestArgument, "let a waiting device in (CODE: which, when several ask as ID)",
     answerAllow},
    {"deny", kRequestArgument, "refuse a waiting device (CODE: which, when several ask as ID)",
     answerDeny},
    {"disconnect", "ID", "refuse a known device and drop its connection", answerDisconnect},
    {"reconnect", "ID", "allow a known device again", answerReconnect},
    {"forget", "ID", "remove a known device and every request with its id", answerForget},
    {"ask", kQuestionArgument,
     "ask the agent chosen in the panel; prints its reply (--no-wait: return at once)",
     answerAskLater},
    {"ask-no-wait", "QUESTION...", "", answerAskNoWait},
    // A second `velmora` on a desktop asks the running one to show its panel.
    {"show-panel", "", "", answerShowPanel},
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
