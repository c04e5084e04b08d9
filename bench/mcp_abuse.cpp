// What misbehaving clients do to the MCP endpoint: while they hold their connections, is a
// normal request still answered, how fast, and how much memory does the server take?
//
// mcp_abuse --port P --pid PID idle N          N connections that send half a head and stall
// mcp_abuse --port P --pid PID bodies N MB     N connections that each send MB megabytes of a
//                                              body announced as 24,000,000 bytes, then stall
// mcp_abuse --port P --pid PID fullheads N    N connections that each send the largest head
//                                              allowed (100 lines, 64 KiB) announcing a body
//                                              that never comes, then stall
// mcp_abuse --port P --pid PID values N MB     N senders that each post whole bodies of MB
//                                              megabytes made of small values ([0,0,0,…]: half
//                                              a million values per MB), one after the other
// mcp_abuse --port P --pid PID members N K    the same with bodies of K object members
//                                              ("m0":"","m1":"",…), the costliest small value
//                                              to parse; K at the endpoint's bound is the most
//                                              a body may become
// mcp_abuse --port P --pid PID heads N MB      N senders that each post heads of MB megabytes
//                                              of short header lines, all named differently
//                                              (about 95,000 lines per MB), with a small
//                                              list_tasks body; with --trickle S, N connections
//                                              that each send such a head with a refused framing
//                                              and then one byte every 100 ms for S seconds
//                                              before closing
// Options: --hold S (idle, bodies: seconds to keep them before letting go; default 3)
//          --seconds S (values, heads without --trickle: how long the senders go on; each sends
//          at least one request; default 5)
//
// idle and bodies print one line per probe: the probe request's status (0: no answer within 5 s)
// and time, the server's resident memory (VmRSS of PID), and how many abusive connections are
// still open. values and heads print one line: the server's resident memory before, its peak
// while the scenario ran (sampled every 2 ms) and what it kept 2 s after the last connection
// closed, and the latency of tools/call list_tasks sent back to back by one more client the
// whole time (p50, p99, max).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

constexpr const char* kListTasks =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{}}})";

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

// While a scenario runs: the server's peak resident memory, and list_tasks sent back to back.
class Watch {
  public:
    Watch(unsigned short port, long pid) : m_pid(pid), m_before(rssKiB(pid)) {
        m_peak = m_before;
        m_sampler = std::thread([this] {
            while (!m_stop) {
                m_peak = std::max(m_peak.load(), rssKiB(m_pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        m_prober = std::thread([this, port] {
            const std::string request = postRequest(kListTasks);
            while (!m_stop) {
                const auto start = Clock::now();
                const int status = roundTrip(port, request, std::chrono::milliseconds(30000));
                m_latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (status != 200)
                    ++m_failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    // Stops watching, waits for the server to settle and prints the line.
    void report(const char* label) {
        m_stop = true;
        m_sampler.join();
        m_prober.join();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long kept = rssKiB(m_pid);
        std::sort(m_latencies.begin(), m_latencies.end());
        const auto at = [&](double q) {
            if (m_latencies.empty())
                return 0.0;
            return m_latencies[std::min(m_latencies.size() - 1,
                                        static_cast<std::size_t>(q * m_latencies.size()))];
        };
        std::printf(
            "%-34s RSS before %6.1f MB  peak %6.1f MB (+%.1f)  kept %6.1f MB (+%.1f)  "
            "list_tasks n=%zu failed=%d p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
            label, m_before / 1024.0, m_peak / 1024.0, (m_peak - m_before) / 1024.0, kept / 1024.0,
            (kept - m_before) / 1024.0, m_latencies.size(), m_failed, at(0.5), at(0.99),
            m_latencies.empty() ? 0.0 : m_latencies.back());
        std::fflush(stdout);
    }

  private:
    long m_pid;
    long m_before;
    std::atomic<long> m_peak{0};
    std::atomic<bool> m_stop{false};
    std::vector<double> m_latencies;  // prober thread until joined
    int m_failed = 0;
    std::thread m_sampler;
    std::thread m_prober;
};

// A tools/call list_tasks whose arguments carry an array of zeros, the whole request just below
// `bytes`.
std::string smallValuesRequest(std::size_t bytes) {
    const std::string prefix =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks",)"
        R"("arguments":{"pad":[0)";
    const std::string suffix = "]}}}";
    const std::size_t room = bytes - 200 - prefix.size() - suffix.size();
    std::string body = prefix;
    body.reserve(bytes);
    for (std::size_t i = 0; i + 2 <= room; i += 2)
        body += ",0";
    body += suffix;
    return postRequest(body);
}

// `bytes` of header lines "x000000:1", each named differently.
std::string manyHeaderLines(std::size_t bytes) {
    std::string lines;
    lines.reserve(bytes + 16);
    char line[32];
    for (unsigned i = 0; lines.size() < bytes; ++i) {
        const int n = std::snprintf(line, sizeof line, "x%06x:1\r\n", i & 0xffffffu);
        lines.append(line, static_cast<std::size_t>(n));
    }
    return lines;
}

// A tools/call list_tasks whose arguments carry an object of `count` members.
std::string membersRequest(std::size_t count) {
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks",)"
        R"("arguments":{},"pad":{)";
    for (std::size_t i = 0; i < count; ++i)
        body += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":\"\"";
    return postRequest(body + "}}}");
}

void runValues(unsigned short port, long pid, int senders, const std::string& request,
               int seconds) {
    Watch watch(port, pid);
    std::vector<std::thread> threads;
    std::atomic<int> statuses[600] = {};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&] {
            do {
                const int status = roundTrip(port, request, std::chrono::milliseconds(60000));
                ++statuses[std::clamp(status, 0, 599)];
            } while (Clock::now() < until);
        });
    }
    for (auto& t : threads)
        t.join();
    std::string answers;
    for (int s = 0; s < 600; ++s) {
        if (statuses[s])
            answers += " " + std::to_string(statuses[s]) + "x" + std::to_string(s);
    }
    char label[96];
    std::snprintf(label, sizeof label, "values: %d x %.1f MB, %d s ->%s", senders,
                  static_cast<double>(request.size()) / 1e6, seconds, answers.c_str());
    watch.report(label);
}

void runHeads(unsigned short port, long pid, int connections, std::size_t bytes, int trickle,
              int seconds) {
    const std::string lines = manyHeaderLines(bytes);
    std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // A framing refused from the head: before, the server answered it and then kept the parsed
    // head while it waited for the client to close.
    if (trickle > 0)
        head += "Transfer-Encoding: gzip\r\n";
    else
        head += "Content-Length: " + std::to_string(std::string_view(kListTasks).size()) + "\r\n";
    const std::string request = head + lines + "\r\n" + (trickle > 0 ? "" : kListTasks);
    Watch watch(port, pid);
    std::vector<std::thread> threads;
    std::atomic<int> sent{0}, answered{0}, closedEarly{0};
    const auto until = Clock::now() + std::chrono::seconds(trickle > 0 ? 0 : seconds);
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            do {
                const int fd = connectLoopback(port);
                if (fd < 0)
                    return;
                ++sent;
                // The server may stop reading (and answer) before the head is all sent.
                sendAll(fd, request);
                const auto trickleUntil = Clock::now() + std::chrono::seconds(trickle);
                bool open = true;
                while (open && Clock::now() < trickleUntil) {
                    open = ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (!open)
                    ++closedEarly;
                std::string answer;
                readToClose(fd, answer, std::chrono::milliseconds(30000));
                if (answer.rfind("HTTP/1.1 ", 0) == 0)
                    ++answered;
                ::close(fd);
            } while (Clock::now() < until);
        });
    }
    for (auto& t : threads)
        t.join();
    char label[96];
    std::snprintf(label, sizeof label,
                  "heads: %d x %.1f MB, %d s trickle -> %d/%d answered, %d shut", connections,
                  static_cast<double>(request.size()) / 1e6, trickle, answered.load(), sent.load(),
                  closedEarly.load());
    watch.report(label);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    long pid = 0;
    int hold = 3;
    int seconds = 5;
    int trickle = 0;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (a == "--pid" && i + 1 < argc) {
            pid = std::atol(argv[++i]);
        } else if (a == "--hold" && i + 1 < argc) {
            hold = std::atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--trickle" && i + 1 < argc) {
            trickle = std::atoi(argv[++i]);
        } else {
            rest.push_back(a);
        }
    }
    if (port == 0 || rest.empty()) {
        std::fprintf(stderr,
                     "usage: mcp_abuse --port P --pid PID (idle N | fullheads N | bodies N MB | "
                     "values N MB | members N K | heads N MB)\n");
        return 2;
    }
    if (rest[0] == "members" && rest.size() >= 3) {
        const int n = std::atoi(rest[1].c_str());
        runValues(port, pid, n, membersRequest(std::strtoul(rest[2].c_str(), nullptr, 10)),
                  seconds);
        return 0;
    }
    if ((rest[0] == "values" || rest[0] == "heads") && rest.size() >= 3) {
        const int n = std::atoi(rest[1].c_str());
        const auto bytes = static_cast<std::size_t>(std::atof(rest[2].c_str()) * 1e6);
        if (rest[0] == "values")
            runValues(port, pid, n, smallValuesRequest(bytes), seconds);
        else
            runHeads(port, pid, n, bytes, trickle, seconds);
        return 0;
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
    } else if (rest[0] == "fullheads" && rest.size() >= 2) {
        const int n = std::atoi(rest[1].c_str());
        std::string head =
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 1000\r\n";
        // 96 more lines of equal length, the head just under 64 KiB.
        const std::size_t lineBytes = (65536 - head.size()) / 96;
        for (int i = 0; i < 96; ++i) {
            std::string line = "X-" + std::to_string(i) + ": ";
            line += std::string(lineBytes - line.size() - 2, 'v') + "\r\n";
            head += line;
        }
        head += "\r\n";
        for (int i = 0; i < n; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0 || !sendAll(fd, head)) {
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
