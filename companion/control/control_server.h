#pragma once
// The control interface of a running companion: lets the same user answer device requests
// without the panel (`velmora devices`, `velmora allow ID`, …) and tells a second `velmora`
// that one is running already.
//
// A Unix socket at controlSocketPath() (control_socket.h), mode 0600 in a 0700 folder, and a
// check of each connecting process's user id. One request per connection, one line each way:
//   client → {"command": "status" | "devices" | "allow" | … , "id": "<device id>"}\n
//   server → {"ok": bool, "text": "<what to print>"}\n
// Requests are at most 4 KiB, answered within 5 s of connecting, at most 16 at once.
// The listener is the companion's own: when the process runs out of file descriptors, the
// connection that could not be taken is refused and the listener keeps listening.
//
// Ownership: owned by the application; owns the listening socket and its connections.
// Thread: main only.
// Failure: listen() fails with a ControlClaimError when another companion answers on the socket
// or the socket cannot be made; afterwards nothing stops it but destruction.

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "kit/model/result.h"

class QSocketNotifier;

namespace velmora {

struct ControlRequest {
    std::string command;
    std::string id;  // empty when the request has none
};

struct ControlReply {
    bool ok = false;
    std::string text;
};

// Why the control socket could not be claimed: a code to act on, and a sentence for people.
struct ControlClaimError {
    enum class Code {
        AlreadyRunning,  // another companion answers on the socket
        Unavailable,     // the socket or its folder cannot be made
    };
    Code code;
    QString message;
};

class ControlServer final : public QObject {
    Q_OBJECT

  public:
    using Handler = std::function<ControlReply(const ControlRequest& request)>;

    explicit ControlServer(QObject* parent = nullptr);
    ~ControlServer() override;

    // Claims the socket. Call it first, before anything else of the companion is touched: it
    // fails with AlreadyRunning ("Velmora is already running.") when another companion answers
    // there.
    Result<void, ControlClaimError> listen();
    // Who answers requests; until it is set every request is answered "Velmora is starting.".
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const QString& path() const { return m_path; }

  private:
    void acceptPending();
    void serve(int fd);

    Handler m_handler;
    QString m_path;
    int m_listener = -1;
    int m_spare = -1;  // kept open so that a connection can be taken and refused at EMFILE
    QSocketNotifier* m_notifier = nullptr;
    int m_open = 0;
};

// The wire form of replies and requests; absent when a line does not read as one.
QByteArray encodeControlRequest(const ControlRequest& request);
std::optional<ControlRequest> decodeControlRequest(const QByteArray& line);
QByteArray encodeControlReply(const ControlReply& reply);
std::optional<ControlReply> decodeControlReply(const QByteArray& line);

}  // namespace velmora
