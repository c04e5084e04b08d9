#pragma once
// The command line's side of the control interface (control_server.h): sends one request to the
// running companion and reads its reply.
// Thread: any; blocks for at most a few seconds.
// Failure: in words — "Velmora is not running." when nobody listens, a refusal when the socket
// belongs to another user (checked before anything is sent), or no readable answer in time.

#include <QString>

#include "companion/control/control_server.h"
#include "kit/model/result.h"

namespace velmora {

Result<ControlReply, QString> sendControlRequest(const ControlRequest& request);

}  // namespace velmora
