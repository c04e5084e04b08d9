#pragma once
// What the control interface's commands do: "status" (the endpoint's state, the connected
// devices, waiting requests and any file that could not be saved), "devices" (known devices and
// waiting requests), and the user's decisions "allow", "deny" (waiting requests), "disconnect",
// "reconnect", "forget" (known devices).
// Thread: main only.
// Failure: an unknown command or id is a reply with ok false and the reason.

#include "companion/control/control_server.h"

namespace velmora {

class Companion;
class CompanionStore;
class DeviceAdmission;

ControlReply answerControlRequest(const ControlRequest& request, DeviceAdmission& admission,
                                  const Companion& companion, const CompanionStore& store);

}  // namespace velmora
