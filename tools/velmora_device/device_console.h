#pragma once
// The console of velmora-device: turns link events and received messages into JSON lines on
// standard output, and command lines from standard input into messages.
//
//   output: every received message as its wire JSON, {"v":1,"msg":{…}}, one per line;
//           link events as {"event":"connected"|"declined"|"timedOut"|"failed"|"lost",
//           "host":NAME[,"reason":TEXT]}; a decline also says why, when the host gave a reason
//           ("why":"waiting"|"refused"|"tooManyRequests") and, while waiting, the request's
//           verification code ("code":"1234 5678"); after a `board` message, one line per
//           record, notices in queue order then cards: {"board":"notice"|"card","name":…,
//           "text":…, <the record's other wire fields>}, or {"board":"empty"}
//   input:  a JSON line, either a whole envelope or a bare message object ({"ops":{…}}), is
//           sent as that message; "say TEXT" sends a voice message with a fresh id; "dismiss
//           NAME" sends a dismissal of the notice NAME, as a display's key does; "quit".
// Problems with a command are reported on standard error; the console goes on.
// Thread: main only. Borrows the link, which must outlive it.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <optional>
#include <string>

#include "kit/link/peer_link.h"

namespace velmora {

struct DeviceArguments {
    QString hostAddress;  // empty: discover the host over DNS-SD
    quint16 hostPort = 0;
    QString id;
    QString name = QStringLiteral("Velmora Device");
    QString identityDirectory;
};

// Parses the command line (the first argument is the program). Absent with the message in *error
// (one line, without the program's name) on a bad argument; or with *helpShown set and the text
// to print in *error (ending in a line break) for --help and --version.
std::optional<DeviceArguments> parseDeviceArguments(const QStringList& arguments, QString* error,
                                                    bool* helpShown);

// The message a command line asks for, or absent with the reason (not for "quit").
std::optional<WireMessage> messageForCommand(const std::string& line, std::string* error);

class DeviceConsole final : public QObject {
    Q_OBJECT
  public:
    // Writes each output line through `out` (standard output in the tool).
    DeviceConsole(PeerLink& link, DeviceIntro intro, std::function<void(const std::string&)> out,
                  QObject* parent = nullptr);

    // Starts reading commands from a file descriptor (0 in the tool).
    void readCommandsFrom(int fd);
    // One command line, as if read from the input.
    void handleCommand(const std::string& line);

  Q_SIGNALS:
    void quitRequested();

  private:
    void readInput();

    PeerLink& m_link;
    DeviceIntro m_intro;
    std::function<void(const std::string&)> m_out;
    QSocketNotifier* m_notifier = nullptr;
    int m_fd = -1;
    std::string m_pending;
    // The last decline's reason and code, for the "declined" line that follows it.
    DeclineReason m_declineReason = DeclineReason::Unspecified;
    std::string m_declineCode;
    std::string m_declineAddress;
};

}  // namespace velmora
