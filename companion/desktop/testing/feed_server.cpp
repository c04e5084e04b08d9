#include "companion/desktop/testing/feed_server.h"

#include <nlohmann/json.hpp>

namespace velmora::testing {

namespace {
constexpr qint64 kStreamChunkBytes = 64 * 1024;
constexpr qint64 kAnnouncedBytes = qint64(1) << 30;
}  // namespace

FeedServer::FeedServer() {
    m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    connect(&m_server, &QTcpServer::newConnection, this, &FeedServer::onConnection);
}

QUrl FeedServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void FeedServer::respond(int status, QByteArray body) {
    m_mode = Mode::Respond;
    m_response =
        QByteArray("HTTP/1.1 ") + QByteArray::number(status) +
        (status == 200 ? " OK" : " Not Found") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
}

void FeedServer::redirect(const QUrl& target) {
    m_mode = Mode::Respond;
    m_response = "HTTP/1.1 302 Found\r\nLocation: " + target.toEncoded() +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

void FeedServer::staySilent() {
    m_mode = Mode::Silent;
}

void FeedServer::streamEndlessly(bool announceLength) {
    m_mode = Mode::Stream;
    m_announceLength = announceLength;
}

void FeedServer::onConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto* request = new QByteArray;
        connect(socket, &QObject::destroyed, this, [request] { delete request; });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
            const bool complete = request->contains("\r\n\r\n");
            *request += socket->readAll();
            if (!complete && request->contains("\r\n\r\n")) {
                ++m_requests;
                answer(socket);
            }
        });
    }
}

void FeedServer::answer(QTcpSocket* socket) {
    switch (m_mode) {
        case Mode::Respond:
            socket->write(m_response);
            socket->disconnectFromHost();
            break;
        case Mode::Silent:
            break;
        case Mode::Stream: {
            socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                          (m_announceLength
                               ? "Content-Length: " + QByteArray::number(kAnnouncedBytes) + "\r\n"
                               : QByteArray("Connection: close\r\n")) +
                          "\r\n{\"notes\":\"");
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this] { Q_EMIT streamClosed(); });
            connect(socket, &QTcpSocket::errorOccurred, this, [socket] { socket->abort(); });
            feed(socket);
            break;
        }
    }
}

void FeedServer::feed(QTcpSocket* socket) {
    // Keep a little queued so that every byte counted was taken by the kernel for the client.
    static const QByteArray chunk(kStreamChunkBytes, 'a');
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0)
        return;
    if (m_streamed >= kAnnouncedBytes) {
        socket->disconnectFromHost();
        return;
    }
    m_streamed += socket->write(chunk);
}

QByteArray feedJson(const QString& version, const QString& downloadPage, const QString& notes) {
    nlohmann::json doc = {{"version", version.toStdString()},
                          {"releaseDate", "2026-12-01"},
                          {"downloadPage", downloadPage.toStdString()},
                          {"notes", notes.toStdString()}};
    return QByteArray::fromStdString(doc.dump());
}

}  // namespace velmora::testing
