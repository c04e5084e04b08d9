#pragma once
// Blocking loopback clients for the endpoint's tests: raw bytes in, raw bytes out, so that the
// tests see exactly what travels on the wire. The endpoint answers POSTs from the main thread,
// so runServing() runs the client on a thread of its own while the caller's thread keeps its
// event loop turning.
// Thread: RawClient on any one thread; runServing on the thread that runs the event loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::testing {

using namespace std::chrono_literals;

class RawClient {
  public:
    explicit RawClient(unsigned short port);  // connects to 127.0.0.1:port; check connected()
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(std::string_view bytes);
    void shutdownWrite();

    struct Received {
        std::string bytes;
        bool closed = false;  // the server closed (or reset) the connection
    };
    // Reads until the server closes the connection or nothing arrives for `quiet`.
    Received readUntilClosed(std::chrono::milliseconds quiet = 5000ms);
    // Reads exactly `count` bytes, unless the server closes or nothing arrives for `quiet`.
    Received read(std::size_t count, std::chrono::milliseconds quiet = 5000ms);

  private:
    int m_fd = -1;
};

struct HttpResponse {
    std::string statusLine;                      // "HTTP/1.1 200 OK"
    std::string head;                            // everything before the blank line
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
};
std::optional<HttpResponse> parseResponse(const std::string& bytes);

// One request on a fresh connection, the whole answer back (empty when closed without one or
// when nothing came for `quiet`).
std::string roundTrip(unsigned short port, std::string_view request,
                      std::chrono::milliseconds quiet = 5000ms);

// A POST to /mcp with `json` as the body.
std::string postRequest(std::string_view json, std::string_view extraHeaders = {});

// Runs `client` on another thread and turns the calling thread's event loop until it returns.
void runServing(const std::function<void()>& client);

}  // namespace velmora::testing
