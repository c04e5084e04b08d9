#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the updater tests: answers every request the way the
// test set last, counts requests, and can stay silent or stream an endless body while counting
// what it managed to send.
// Thread: main only (the test's event loop).

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace velmora::testing {

class FeedServer final : public QObject {
    Q_OBJECT
  public:
    FeedServer();
    bool isListening() const { return m_server.isListening(); }
    QUrl url(const QString& path = QStringLiteral("/feed.json")) const;

    void respond(int status, QByteArray body);
    // A redirect to `target`.
    void redirect(const QUrl& target);
    // Reads the request and never answers.
    void staySilent();
    // 200 with an endless body, sent as fast as the client takes it; `announceLength` sends a
    // Content-Length of 1 GiB, otherwise the body runs until the connection closes.
    void streamEndlessly(bool announceLength);

    int requestCount() const { return m_requests; }
    qint64 bytesStreamed() const { return m_streamed; }

  Q_SIGNALS:
    void streamClosed();

  private:
    enum class Mode { Respond, Silent, Stream };
    void onConnection();
    void answer(QTcpSocket* socket);
    void feed(QTcpSocket* socket);

    QTcpServer m_server;
    Mode m_mode = Mode::Respond;
    QByteArray m_response;
    bool m_announceLength = false;
    int m_requests = 0;
    qint64 m_streamed = 0;
};

// A feed document.
QByteArray feedJson(const QString& version,
                    const QString& downloadPage = QStringLiteral("https://example.org/velmora"),
                    const QString& notes = QStringLiteral("Fixes and small improvements."));

}  // namespace velmora::testing
