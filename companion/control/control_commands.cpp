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

}  // namespace

ControlReply answerControlRequest(const ControlRequest& request, DeviceAdmission& admission,
                                  const Companion& companion, const CompanionStore& store) {
    const std::string& command = request.command;
    const std::string& id = request.id;

    if (command == "devices") {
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
        for (const auto& r : admission.requests())
            text += "  " + printable(r.id) + "\t" + printable(r.name) + "\tcode " +
                    (r.verificationCode.empty() ? std::string("none") : r.verificationCode) +
                    "\tasked " + dateText(r.lastSeen) + "\n";
        return {true, text};
    }

    if (command == "status") {
        const QStringList names = admission.connectedDeviceNames();
        std::string text = "MCP endpoint: " + companion.mcpStatus().toStdString() + "\n";
        text += "Connected devices: " +
                (names.isEmpty() ? std::string("none")
                                 : printable(names.join(QStringLiteral(", ")).toStdString())) +
                "\n";
        text += "Waiting requests: " + std::to_string(admission.requests().size()) + "\n";
        if (!store.saveFailure().isEmpty())
            text += store.saveFailure().toStdString() + "\n";
        return {true, text};
    }

    const QString qid = QString::fromStdString(id);
    const auto has = [&](const std::vector<KnownDevice>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const KnownDevice& d) { return d.id == id; });
    };
    if (command == "allow" || command == "deny") {
        if (!has(admission.requests()))
            return {false, "No device with id \"" + printable(id) + "\" is waiting for approval."};
        if (command == "allow") {
            admission.allowRequest(qid);
            return {true, "Allowed " + printable(id) + "."};
        }
        admission.denyRequest(qid);
        return {true, "Denied " + printable(id) + "."};
    }
    if (command == "disconnect" || command == "reconnect" || command == "forget") {
        if (!has(admission.knownDevices()))
            return {false, "No known device has id \"" + printable(id) + "\"."};
        if (command == "disconnect") {
            admission.disconnectDevice(qid);
            return {true, "Disconnected " + printable(id) + "."};
        }
        if (command == "reconnect") {
            admission.reconnectDevice(qid);
            return {true, "Reconnected " + printable(id) + "."};
        }
        admission.forgetDevice(qid);
        return {true, "Forgot " + printable(id) + "."};
    }
    return {false, "Unknown command \"" + printable(command) + "\"."};
}

}  // namespace velmora
