#include "companion/mcp/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <cerrno>
#include <thread>

namespace velmora::testing {

RawClient::RawClient(unsigned short port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawClient::~RawClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdownWrite() {
    ::shutdown(m_fd, SHUT_WR);
}

RawClient::Received RawClient::readUntilClosed(std::chrono::milliseconds quiet) {
    return read(std::string::npos, quiet);
}

RawClient::Received RawClient::read(std::size_t count, std::chrono::milliseconds quiet) {
    Received r;
    char chunk[65536];
    while (r.bytes.size() < count) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return r;  // quiet: still open
        const ssize_t n = ::recv(m_fd, chunk, std::min(sizeof chunk, count - r.bytes.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return r;
}

std::optional<HttpResponse> parseResponse(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    HttpResponse r;
    r.head = bytes.substr(0, end);
    r.body = bytes.substr(end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start <= r.head.size()) {
        auto lineEnd = r.head.find("\r\n", start);
        if (lineEnd == std::string::npos)
            lineEnd = r.head.size();
        const std::string line = r.head.substr(start, lineEnd - start);
        start = lineEnd + 2;
        if (first) {
            r.statusLine = line;
            first = false;
            continue;
        }
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return r;
}

std::string roundTrip(unsigned short port, std::string_view request,
                      std::chrono::milliseconds quiet) {
    std::string answer;
    runServing([&] {
        RawClient client(port);
        if (!client.connected() || !client.send(request))
            return;
        answer = client.readUntilClosed(quiet).bytes;
    });
    return answer;
}

std::string postRequest(std::string_view json, std::string_view extraHeaders) {
    std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    r += extraHeaders;
    r += "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n";
    r += json;
    return r;
}

void runServing(const std::function<void()>& client) {
    QEventLoop loop;
    std::thread worker([&] {
        client();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

}  // namespace velmora::testing
