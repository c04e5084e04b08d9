#pragma once
// The control interface's commands, as one table: "status" (the endpoint's state, the connected
// devices, waiting requests, how many notices and cards the board holds and any file that could
// not be saved), "devices" (known devices and waiting requests), the user's decisions "allow",
// "deny" (waiting requests), "disconnect",
// "reconnect", "forget" (known devices), "ask" and "ask-no-wait" (a typed request to the agent)
// "show-panel" (a second `velmora` on a desktop), the board's "notify", "dismiss",
// "dismiss-all", "card-set", "card-remove" and "board" (their requests carry the JSON the
// command line made, read by the board's readers; their replies the answer as JSON), and
// "icon add", "icon remove" and "icon list" (the person's icons; a command of two words is typed
// as two words). The
// command line's usage text and parser and the running companion's answers are all made from
// the table, so a command is added in one place.
// Thread: main only.
// Failure: an unknown command is a reply with ok false and the reason; so are words that name
// no device or several (with the candidates, by name and id).

#include <functional>
#include <span>
#include <string_view>

#include "companion/control/control_server.h"

namespace velmora {

class BoardKeeper;
class Companion;
class CompanionStore;
class DeviceAdmission;
class IconStore;

// What the commands act on. Borrowed for the duration of one answer.
struct ControlTargets {
    DeviceAdmission& admission;
    const Companion& companion;
    const CompanionStore& store;
    // What "show-panel" does; empty: this companion has no panel (--headless).
    std::function<void()> showPanel;
    // What "ask-no-wait" does with the question; empty: this companion cannot ask.
    std::function<ControlReply(const std::string& question)> ask{};
    // What "endpoint" answers: the agent endpoint's URL; empty: this companion has none.
    std::string endpointURL{};
    // What the board's commands change and read; null: this companion has no board.
    BoardKeeper* board = nullptr;
    // The person's icons ("icon add", "icon remove", "icon list"); null: none are kept.
    IconStore* icons = nullptr;
    // The MQTT connection's state for "status"; empty: MQTT is off.
    std::function<std::string()> mqttStatus{};
    // ---- watching the desktop: "watch" (what is on, the programs seen), "watch-notifications"
    // (id "on" or "off"), "watch-allow" (id the program, text "body" to show the body too),
    // "watch-deny" (id the program), "quiet" (id "on" or "off"). Empty: this companion does
    // not watch the desktop.
    std::function<ControlReply(const ControlRequest& request)> desktopWatch{};
    // What "watch player" and "watch microphone" switch: `what` is "player" or "microphone";
    // empty: this companion watches no media.
    std::function<ControlReply(const std::string& what, bool on)> watchMedia{};
};

// The argument of "ask": every word after it, with --no-wait first to return at once.
inline constexpr std::string_view kQuestionArgument = "[--no-wait] QUESTION...";
// The argument of "disconnect", "reconnect" and "forget": the device, named as chooseDevice()
// (device_choice.h) reads it: its id in any case or the start of it, its name, or (requests) the
// code it shows.
inline constexpr std::string_view kDeviceArgument = "DEVICE";
// The argument of "allow" and "deny": the device, and the request's verification code when
// several requests use its id (the code goes in the request's text).
inline constexpr std::string_view kRequestArgument = "DEVICE [CODE]";
// The arguments of "icon add": the icon's name and the picture file. The command line reads the
// file and sends the icon it makes of it (icon_image.h's JSON form) as the request's text, so
// the companion never opens a path it is given; the name goes as the request's id.
inline constexpr std::string_view kIconAddArgument = "NAME FILE";
// The argument of "watch player" and "watch microphone".
inline constexpr std::string_view kOnOffArgument = "on|off";

struct ControlCommand {
    std::string_view name;
    std::string_view argument;  // kDeviceArgument, kRequestArgument, kQuestionArgument, or empty
    std::string_view help;      // for the usage text; empty: not offered to people
    ControlReply (*answer)(const ControlRequest& request, ControlTargets& targets);
};

// Every command, in the order the usage text lists them.
std::span<const ControlCommand> controlCommands();
// The command named `name`, or null.
const ControlCommand* findControlCommand(std::string_view name);

ControlReply answerControlRequest(const ControlRequest& request, ControlTargets& targets);
// The same for a companion without a panel.
ControlReply answerControlRequest(const ControlRequest& request, DeviceAdmission& admission,
                                  const Companion& companion, const CompanionStore& store);

}  // namespace velmora
