#pragma once
// The control interface of a running companion: lets the same user answer device requests
// without the panel (`velmora devices`, `velmora allow ID`, …).
//
// A Unix socket at controlSocketPath() — inside a folder only the user can enter, with mode
// 0600 itself — and a check of the connecting process's user id. One request per connection:
//   client → {"command": "status" | "devices" | "allow" | "deny" | "disconnect" | "reconnect" |
//   "forget",
//             "id": "<device id>"}\n
//   server → {"ok": bool, "text": "<what to print>"}\n
// Ownership: borrows the Companion, which must outlive it.
// Thread: main only.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace velmora {

class Companion;

// $XDG_RUNTIME_DIR/velmora/control, or a private folder under the temporary folder without one.
QString controlSocketPath();

class ControlServer final : public QObject {
    Q_OBJECT
  public:
    explicit ControlServer(Companion& companion, QObject* parent = nullptr);

    // False with a reason when another companion already listens or the socket cannot be made.
    bool listen(QString* error);

    // The answer to one request; public for tests.
    QByteArray answer(const QByteArray& request);

  private:
    void onNewConnection();

    Companion& m_companion;
    QLocalServer m_server;
};

}  // namespace velmora
