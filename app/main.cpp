// velmora: the desktop companion of the dot-matrix desk display.
//
//   velmora [--headless] [--no-advertise]   run the companion
//   velmora status                the MCP endpoint's state, discovery and the connected devices
//   velmora devices               list known devices and waiting requests of the running companion
//   velmora allow|deny DEVICE [CODE]   answer a waiting request (DEVICE: id, name or code)
//   velmora disconnect|reconnect|forget DEVICE
//   velmora ask [--no-wait] QUESTION...   ask the agent, as the panel's "Ask your agent…" does
//   velmora notify|dismiss|card set|card remove|board …   the board of notices and cards
//   velmora icon add NAME FILE | remove NAME | list   the person's own icons (docs/icons.md)
//   velmora setup [--yes] [AGENT] | --list  register the endpoint with the agent clients
//   velmora -h|--help | -v|--version
//
// Environment: VELMORA_PEER_PORT and VELMORA_MCP_PORT override the ports (tests run side by side),
// VELMORA_PEER_ADDRESS the address the peer link listens on (default: every interface).
//
// This file only picks what to run; CompanionApp owns and wires the companion, DesktopShell its
// tray, panel and update checker.
#include <QApplication>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <optional>

#include "app/command_line.h"
#include "app/companion_app.h"
#include "app/desktop_shell.h"
#include "app/process_signals.h"
#include "app/setup_command.h"
#include "companion/control/control_client.h"
#include "kit/link/program_folders.h"

namespace {

using namespace velmora;

// The status of a companion that found another one running (velmora.service's
// RestartPreventExitStatus).
constexpr int kExitAlreadyRunning = 3;

// On a desktop, starting Velmora again brings the running one's panel up.
bool showRunningPanel() {
    auto shown = sendControlRequest({"show-panel", {}});
    return shown && shown->ok;
}

int runCompanion(QCoreApplication& app, const CommandLine& line) {
    const auto options = CompanionAppOptions::fromEnvironment(line.advertise);
    if (!options) {
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(options.error()));
        return 2;
    }
    // Older versions' folders get their new names before anything is read or locked.
    const FolderMoves moved = moveOldFolders(Program::Companion);
    for (const QString& note : moved.notes)
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(note));
    if (moved.inUse || moved.failed) {
        std::fprintf(stderr,
                     "velmora: not started, so that it does not begin afresh beside the "
                     "older folder\n");
        return moved.inUse ? kExitAlreadyRunning : 1;
    }
    CompanionApp companion(*options);
    if (auto claimed = companion.claim(); !claimed) {
        if (!line.headless && claimed.error().code == ControlClaimError::Code::AlreadyRunning &&
            showRunningPanel())
            return 0;
        std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(claimed.error().message));
        // A status of its own, which the user unit does not answer by starting again.
        return claimed.error().code == ControlClaimError::Code::AlreadyRunning ? kExitAlreadyRunning
                                                                               : 1;
    }
    companion.start();
    quitOnSignals(app);
    std::fprintf(stderr, "velmora: running; devices connect on port %u\n", companion.peerPort());
    std::optional<DesktopShell> shell;
    if (!line.headless) {
        shell.emplace(companion, options->mcpPort);
        shell->start();
    }
    const int code = app.exec();
    companion.stop();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Under a file-size limit (ulimit -f) a write beyond it would end the process; ignored, the
    // write fails with EFBIG and the save is reported as failed like any other.
    std::signal(SIGXFSZ, SIG_IGN);
    setAllocatorPolicy();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    CommandLine line = parseCommandLine(args);
    switch (line.kind) {
        case CommandLine::Kind::Help:
            std::fputs(qUtf8Printable(usageText()), stdout);
            return 0;
        case CommandLine::Kind::Version:
            std::printf("velmora %s\n", VELMORA_VERSION);
            return 0;
        case CommandLine::Kind::Bad:
            std::fprintf(stderr, "velmora: %s\n", qUtf8Printable(line.problem));
            return 2;
        case CommandLine::Kind::Command:
        case CommandLine::Kind::Setup:
        case CommandLine::Kind::Agent:
        case CommandLine::Kind::Run:
            break;
    }

    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    if (line.kind == CommandLine::Kind::Setup) {
        QCoreApplication app(argc, argv);
        return runSetupCommand(line.setupArguments);
    }
    if (line.kind == CommandLine::Kind::Agent) {
        QCoreApplication app(argc, argv);
        return runAgentCommand(line.setupArguments);
    }
    if (line.kind == CommandLine::Kind::Command) {
        QCoreApplication app(argc, argv);
        return runControlCommand(line.request, line.answerWithin, line.json);
    }

    if (!line.headless && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "velmora: no display found; running without the tray icon (as --headless).\n");
        line.headless = true;
    }
    if (line.headless) {
        QCoreApplication app(argc, argv);
        return runCompanion(app, line);
    }
    QApplication app(argc, argv);
    return runCompanion(app, line);
}
