#pragma once
// The command line's side of the control interface (control_server.h): sends one request to the
// running companion and reads its reply.
// Thread: any; blocks until the reply or the deadline.
// Failure: in words — "Velmora is not running. Start it with `velmora` (or `systemctl --user
// start velmora`)." when nobody listens (or why no companion can run
// on this data folder, data_folder_lock.h), a refusal when the socket belongs to another user
// (checked before anything is sent), or no readable answer in time.

#include <QString>
#include <chrono>

#include "companion/control/control_server.h"
#include "kit/model/result.h"

namespace velmora {

// How long an ordinary command waits for its answer: room for waiting behind many others, and
// behind clients that hold the companion's connections until they are closed as idle.
inline constexpr std::chrono::milliseconds kControlAnswerWithin = std::chrono::seconds(15);

// Waits at most `answerWithin`, from the call, for the connection and the reply together. A
// companion busy with other clients keeps this one waiting in its backlog, not refused.
Result<ControlReply, QString> sendControlRequest(
    const ControlRequest& request, std::chrono::milliseconds answerWithin = kControlAnswerWithin);

}  // namespace velmora
