// Load generator for the MCP endpoint and its reference servers: C clients, each sending one
// request per connection (connect, request, read to close) back to back for a fixed time.
// Prints requests per second and the p50 and p99 latency of whole exchanges.
//
// mcp_load --port P [--clients C] [--seconds S] [--tool NAME] [--seed N] [--label TEXT]
//          [--era 2025|2026]
//   --tool NAME  sends tools/call NAME (default list_tasks); --tool ping sends a ping instead.
//   --era 2026   sends the call as the 2026-07-28 revision does: the version and the client's
//                capabilities in _meta, the MCP-Protocol-Version, Mcp-Method and Mcp-Name
//                headers. 2025 (the default): the handshake era's form, no MCP headers.
//   --seed N     first adds N tasks through add_task (for list_tasks with N more tasks).
//
// The run stops by itself after S seconds (default 5); every connection goes to 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client.h"

using namespace velmora::bench;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    unsigned short port = 0;
    int clients = 1;
    double seconds = 5;
    std::string tool = "list_tasks";
    std::string label = "server";
    int seed = 0;
    bool perRequest = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port")
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        if (a == "--clients")
            clients = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        if (a == "--tool")
            tool = argv[i + 1];
        if (a == "--label")
            label = argv[i + 1];
        if (a == "--seed")
            seed = std::atoi(argv[i + 1]);
        if (a == "--era")
            perRequest = std::string(argv[i + 1]) == "2026";
    }
    if (port == 0) {
        std::fprintf(stderr, "usage: mcp_load --port P [--clients C] [--seconds S]\n");
        return 2;
    }
    const std::string request =
        perRequest
            ? postRequest(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                              tool +
                              R"(","arguments":{},"_meta":{)"
                              R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                              R"("io.modelcontextprotocol/clientCapabilities":{},)"
                              R"("io.modelcontextprotocol/clientInfo":)"
                              R"({"name":"mcp_load","version":"1"}}}})",
                          "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\n"
                          "Mcp-Name: " +
                              tool + "\r\n")
            : postRequest(tool == "ping" ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                         : R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                           R"("params":{"name":")" +
                                               tool + R"(","arguments":{}}})");

    for (int i = 0; i < seed; ++i) {
        const std::string add = postRequest(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_task",)"
            R"("arguments":{"title":"Seeded task )" +
            std::to_string(i + 1) + R"("}}})");
        if (roundTrip(port, add, std::chrono::milliseconds(5000)) != 200) {
            std::fprintf(stderr, "mcp_load: seeding failed at task %d\n", i + 1);
            return 1;
        }
    }

    // A short warm-up so that first-use costs (page faults, JIT in Node) stay out of the figures.
    for (int i = 0; i < 200; ++i)
        roundTrip(port, request, std::chrono::milliseconds(2000));

    std::atomic<bool> stop = false;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<long> failures(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(200000);
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                const int status = roundTrip(port, request, std::chrono::milliseconds(2000));
                const auto t1 = Clock::now();
                if (status == 200) {
                    mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                } else {
                    ++failures[static_cast<std::size_t>(c)];
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    long failed = 0;
    for (std::size_t c = 0; c < latencies.size(); ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        failed += failures[c];
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        if (all.empty())
            return 0.0;
        return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::printf("%-24s clients %2d  %8.0f req/s  p50 %7.0f us  p99 %7.0f us  failed %ld\n",
                label.c_str(), clients, static_cast<double>(all.size()) / elapsed, pct(0.50),
                pct(0.99), failed);
    return all.empty() ? 1 : 0;
}
