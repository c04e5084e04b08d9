#pragma once
// The command line's side of the control interface (control_server.h): sends one request to the
// running companion and reads its reply.
// Thread: any; blocks for at most a few seconds.
// Failure: in words — "Velmora is not running." when nobody listens, a refusal when the socket
// belongs to another user (checked before anything is sent), or no readable answer in time.

#include <QString>
#include <chrono>

#include "companion/control/control_server.h"
#include "kit/model/result.h"

namespace velmora {

// Waits at most `answerWithin` for the reply once the request is sent.
Result<ControlReply, QString> sendControlRequest(
    const ControlRequest& request,
    std::chrono::milliseconds answerWithin = std::chrono::seconds(5));

}  // namespace velmora
