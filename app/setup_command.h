#pragma once
// `velmora setup [--yes] [AGENT]` and `velmora setup --list`: registers the endpoint with the
// agent clients on this computer (companion/agents/agent_setup.h), showing each change first and
// making it only after the person agreed on the terminal (or with --yes).
// Thread: main only; runs its own event loop while client programs run.

#include <QStringList>

namespace velmora {

// The words after "setup"; prints to standard output and error; the exit status.
int runSetupCommand(const QStringList& arguments);
// `velmora agent [NAME]`: shows the voice agent and the installed ones, or stores NAME as the
// voice agent (a running companion takes it at once). Returns the exit status: 0, 1 (could not
// be saved) or 2 (no such agent).
int runAgentCommand(const QStringList& arguments);

}  // namespace velmora
