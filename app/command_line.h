#pragma once
// What `velmora` was asked to do, read from its arguments, and the usage text; the control
// commands (status, devices, allow ID, …) come from the control interface's table.
// Thread: main only.
// Failure: a bad command line is a CommandLine of kind Bad with the reason.

#include <QString>
#include <QStringList>
#include <chrono>

#include "companion/control/control_client.h"
#include "companion/control/control_server.h"
#include "kit/model/result.h"

namespace velmora {

struct CommandLine {
    enum class Kind {
        Run,      // run the companion
        Command,  // send `request` to the running companion
        Setup,    // `velmora setup …`: register the endpoint with agent clients
        Agent,    // `velmora agent [NAME]`: show or choose the voice agent
        Help,
        Version,
        Bad,  // `problem` says why
    };
    Kind kind = Kind::Run;
    bool headless = false;
    bool advertise = true;
    ControlRequest request;
    // How long the command waits for the running companion's answer.
    std::chrono::milliseconds answerWithin = kControlAnswerWithin;
    QString problem;
    QStringList setupArguments;  // Setup, Agent: the words after "setup" or "agent"
    // The board's commands: print the answer's JSON instead of its sentence.
    bool json = false;
};

CommandLine parseCommandLine(const QStringList& arguments);
// The whole --help text.
QString usageText();
// What is sent for a command, from what was typed: "icon add" reads its FILE (bounded, as
// loadIconFile does) and carries the icon made of it; the sentence says why when it cannot.
Result<ControlRequest, std::string> prepareControlRequest(ControlRequest request);
// Sends a control command to the running companion and prints its answer (its JSON with `json`);
// the exit code: 0 done, 2 refused for what it was given (or a FILE that cannot be an icon),
// 1 any other failure.
int runControlCommand(const ControlRequest& request,
                      std::chrono::milliseconds answerWithin = kControlAnswerWithin,
                      bool json = false);

}  // namespace velmora
