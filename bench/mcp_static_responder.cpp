// The loopback limit for the MCP endpoint's load benchmark: a single-threaded epoll server that
// reads one request per connection (head and Content-Length bytes), writes a fixed JSON reply
// of the same form as the endpoint's list_tasks answer, and closes. No parsing beyond that, no
// JSON, no threads: what is left is the cost of connect-request-response-close.
//
// mcp_static_responder [--port N] [--reply-bytes N]   prints "Listening on 127.0.0.1:PORT"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

struct Conn {
    std::string in;
};

std::size_t requestLength(const std::string& in) {
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    std::size_t length = 0;
    for (const char* name : {"Content-Length:", "content-length:"}) {
        const auto at = in.find(name);
        if (at != std::string::npos && at < end)
            length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
    }
    return end + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::size_t replyBytes = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--reply-bytes") == 0)
            replyBytes = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::string text(replyBytes > 120 ? replyBytes - 120 : 1, 'x');
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + text +
        R"("}],"isError":false}})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener, 1024) < 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        std::perror("mcp_static_responder");
        return 1;
    }
    std::printf("Listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, Conn> conns;
    epoll_event events[256];
    char chunk[65536];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int c =
                        ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    conns[c];
                }
                continue;
            }
            Conn& conn = conns[fd];
            bool done = false;
            for (;;) {
                const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
                if (r > 0) {
                    conn.in.append(chunk, static_cast<std::size_t>(r));
                    continue;
                }
                done = r == 0 || errno != EAGAIN;
                break;
            }
            const std::size_t want = requestLength(conn.in);
            if (want > 0 && conn.in.size() >= want) {
                // The reply fits the socket buffer in one go.
                [[maybe_unused]] const ssize_t w =
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                done = true;
            }
            if (done) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                conns.erase(fd);
            }
        }
    }
}
