// What misbehaving clients do to the MCP endpoint: while they hold their connections, is a
// normal request still answered, how fast, and how much memory does the server take?
//
// mcp_abuse --port P --pid PID idle N          N connections that send half a head and stall
// mcp_abuse --port P --pid PID bodies N MB     N connections that each send MB megabytes of a
//                                              body announced as 24,000,000 bytes, then stall
// Options: --hold S (seconds to keep them before letting go; default 3)
//
// Prints one line per probe: the probe request's status (0: no answer within 5 s) and time, the
// server's resident memory (VmRSS of PID), and how many abusive connections are still open.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client.h"

using namespace velmora::bench;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Connections the server has not closed yet.
int stillOpen(const std::vector<int>& fds) {
    int open = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) == 0) {
            ++open;
        } else if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            ++open;  // an answer is waiting, still open
        }
    }
    return open;
}

void probe(const char* when, unsigned short port, long pid, const std::vector<int>& held) {
    const std::string ping = postRequest(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    const auto start = Clock::now();
    const int status = roundTrip(port, ping, std::chrono::milliseconds(5000));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%-28s probe status %3d in %8.2f ms  server RSS %7ld KiB  held open %d/%zu\n", when,
                status, ms, rssKiB(pid), stillOpen(held), held.size());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    long pid = 0;
    int hold = 3;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (a == "--pid" && i + 1 < argc) {
            pid = std::atol(argv[++i]);
        } else if (a == "--hold" && i + 1 < argc) {
            hold = std::atoi(argv[++i]);
        } else {
            rest.push_back(a);
        }
    }
    if (port == 0 || rest.empty()) {
        std::fprintf(stderr, "usage: mcp_abuse --port P --pid PID (idle N | bodies N MB)\n");
        return 2;
    }

    probe("before", port, pid, {});
    std::vector<int> held;
    int refused = 0;
    const auto start = Clock::now();
    if (rest[0] == "idle" && rest.size() >= 2) {
        const int n = std::atoi(rest[1].c_str());
        for (int i = 0; i < n; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0 || !sendAll(fd, "POST /mcp HTTP/1.1\r\nContent-Le")) {
                ++refused;
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            held.push_back(fd);
        }
    } else if (rest[0] == "bodies" && rest.size() >= 3) {
        const int n = std::atoi(rest[1].c_str());
        const std::size_t bytes = static_cast<std::size_t>(std::atol(rest[2].c_str())) << 20;
        const std::string head = "POST /mcp HTTP/1.1\r\nContent-Length: 23999000\r\n\r\n";
        const std::string body(bytes, 'a');
        for (int i = 0; i < n; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0 || !sendAll(fd, head) || !sendAll(fd, body)) {
                ++refused;
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            held.push_back(fd);
        }
    } else {
        std::fprintf(stderr, "unknown scenario\n");
        return 2;
    }
    std::printf("opened %zu abusive connections (%d failed) in %.1f s\n", held.size(), refused,
                std::chrono::duration<double>(Clock::now() - start).count());
    probe("while held", port, pid, held);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    probe("after holding", port, pid, held);
    for (int fd : held)
        ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probe("after letting go", port, pid, {});
    return 0;
}
