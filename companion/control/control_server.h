#pragma once
// The control interface of a running companion: lets the same user answer device requests
// without the panel (`velmora devices`, `velmora allow ID`, …) and tells a second `velmora`
// that one is running already.
//
// A Unix socket at controlSocketPath() (control_socket.h), mode 0600 in a 0700 folder, and a
// check of each connecting process's user id. One request per connection, one line each way:
//   client → {"command": "status" | "devices" | "allow" | "ask" | … , "id": "<device id>",
//             "text": "<a question>"}\n
//   server → {"ok": bool, "text": "<what to print>", ["json": "<the answer as JSON>"],
//             ["badArgument": true]}\n
// Requests are at most 32 KiB and must be complete within 5 s of the connection being taken; a
// client that sends nothing for 2 s is closed, and so is one that has not taken its reply 5 s
// after it was written. At most 16 connections are served at once: further clients are not
// taken while 16 are open, and wait in the listen backlog for their turn. A deferred command
// (an agent's answer) is answered when its outcome is known instead.
// The listener is the companion's own: when the process runs out of file descriptors, the
// connection that could not be taken is refused and the listener keeps listening.
//
// Ownership: owned by the application; owns the listening socket and its connections.
// Thread: main only.
// Failure: listen() fails with a ControlClaimError (AlreadyRunning) only when another companion
// runs. When the socket cannot be made (no private folder for it, a path too long even in the
// temporary directory, ...) the companion runs without it: listen() succeeds,
// unavailableReason() says why, the reason is logged, and a note for the command line is held
// until destruction (control_socket.h).

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string>

#include "kit/model/result.h"

class QSocketNotifier;

namespace velmora {

struct ControlRequest {
    std::string command;
    std::string id;      // empty when the request has none
    std::string text{};  // the question of "ask"; empty when the request has none
};

struct ControlReply {
    bool ok = false;
    std::string text;
    // The answer as JSON, for `--json` (the board's commands); empty: none.
    std::string json{};
    // Refused for what the command was given (a field out of range): the command line exits
    // with status 2 rather than 1.
    bool badArgument = false;
};

// Why the control socket could not be claimed: a code to act on, and a sentence for people.
struct ControlClaimError {
    enum class Code {
        AlreadyRunning,  // another companion answers on the socket
        Unavailable,     // the socket or its folder cannot be made, or the data folder's lock
                         // cannot be taken (data_folder_lock.h)
    };
    Code code;
    QString message;
};

class ControlServer final : public QObject {
    Q_OBJECT

  public:
    using Handler = std::function<ControlReply(const ControlRequest& request)>;
    // A command answered later: the handler keeps `answer` and calls it once. Until then the
    // connection stays open without the request's limits; an answer after the client left is
    // dropped.
    // The handler returns what undoes its work (empty: nothing to undo); it is called once if
    // the client leaves (closes its end, is interrupted, dies) before it was answered.
    using Answer = std::function<void(const ControlReply& reply)>;
    using Cancel = std::function<void()>;
    using DeferredHandler = std::function<Cancel(const ControlRequest& request, Answer answer)>;

    explicit ControlServer(QObject* parent = nullptr);
    ~ControlServer() override;

    // Claims the socket. Call it first, before anything else of the companion is touched: it
    // fails with AlreadyRunning ("Velmora is already running.") when another companion answers
    // there.
    Result<void, ControlClaimError> listen();
    // Who answers requests; until it is set every request is answered "Velmora is starting.".
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Who answers `command` later (it takes precedence over the handler for that command).
    void setDeferredHandler(const std::string& command, DeferredHandler handler) {
        m_deferred[command] = std::move(handler);
    }
    // The socket's path; empty when running without it.
    const QString& path() const { return m_path; }
    // Why there is no socket; empty when there is one.
    const QString& unavailableReason() const { return m_unavailable; }

  private:
    Result<void, ControlClaimError> runWithoutSocket(const QString& reason);
    void acceptPending();
    void serve(int fd);

    Handler m_handler;
    std::map<std::string, DeferredHandler> m_deferred;
    QString m_path;
    int m_listener = -1;
    int m_spare = -1;  // kept open so that a connection can be taken and refused at EMFILE
    QSocketNotifier* m_notifier = nullptr;  // off while kMaxOpenConnections are open
    int m_open = 0;                         // connections being served
    QString m_unavailable;
    int m_note = -1;  // the note's descriptor, holding its lock, when running without the socket
};

// The wire form of replies and requests; absent when a line does not read as one.
QByteArray encodeControlRequest(const ControlRequest& request);
std::optional<ControlRequest> decodeControlRequest(const QByteArray& line);
QByteArray encodeControlReply(const ControlReply& reply);
std::optional<ControlReply> decodeControlReply(const QByteArray& line);

}  // namespace velmora
