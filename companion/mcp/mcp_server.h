#pragma once
// The MCP endpoint: an HTTP/1.1 server on 127.0.0.1 only (never another interface, never IPv6)
// that reads one request per connection, refuses foreign web origins, hands the body of a POST
// to /mcp to the MCP layer (mcp_protocol.h) and writes one response, then closes. docs/mcp.md
// describes what travels on the wire.
//
// Ownership: the owner holds the server (std::unique_ptr from create); the server owns its
// endpoint thread, the listening socket and every connection, and ends them when destroyed. It
// keeps the tools for its lifetime.
// Thread: create, start, setOnStateChange and the destructor on the main thread (the thread
// that runs the event loop). Connections are read, parsed and written on the endpoint thread;
// the MCP layer and the tool handler run on the main thread, one POST at a time, except that a
// POST whose tool calls all have published answers (MCPTools::published) is answered on the
// endpoint thread from them; the API handler runs on the main thread too, with the body parsed
// on the endpoint thread; status texts reach onStateChange on the main thread.
// Failure: create() fails with the error's description when 127.0.0.1:port cannot be bound
// (the owner words that failure itself). Later listener trouble is a status text; a client that
// misbehaves loses its own connection and nothing else.

#include <QObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "companion/mcp/api_routes.h"
#include "companion/mcp/mcp_protocol.h"
#include "kit/model/result.h"

namespace velmora {

class MCPEndpoint;

// What one connection and all connections together may hold before the request is complete.
struct MCPServerLimits {
    // A request (head and body) of up to this many bytes is read; one byte more closes the
    // connection. Big enough for a picture sent as base64.
    std::size_t maxRequestBytes = 24'000'000;
    // A connection that sends nothing for this long before its request is complete (or does not
    // take its response) is closed, so that idle connections cannot pile up. 0: no deadline.
    std::chrono::milliseconds idleTimeout{10'000};
    // Bytes buffered across all unfinished requests (a head that came whole counts again as the
    // headers made of it), with what the requests being answered may take in parsed form (their
    // bytes and kBytesPerParsedValue for each value, from the moment they are whole until their
    // reply is written); a read that would go beyond it closes that connection. So even with
    // every connection up to the cap holding something, the endpoint holds about this much, and
    // one request's parse more while it runs. A few full-size requests at once still fit.
    // 0: no cap.
    std::size_t maxBufferedBytes = 100'000'000;
    // Open connections at most; beyond it the one that has waited longest without finishing its
    // request is closed to make room. 0: the process's open-file limit less 128.
    std::size_t maxConnections = 0;
};

class MCPServer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MCPServer)

  public:
    using StateCallback = std::function<void(const QString& text)>;

    // Binds 127.0.0.1:port (port 0: any free port) with local address reuse on; nothing is
    // accepted before start(). Never tries another port. With `api`, the board's HTTP API
    // (api_routes.h) is served beside /mcp under the same rules; without, paths under /api/ are
    // not found like any other.
    static Result<std::unique_ptr<MCPServer>, QString> create(quint16 port, MCPTools tools,
                                                              MCPServerLimits limits = {},
                                                              APIHandler api = {});
    ~MCPServer() override;

    // Receives every status text, on the main thread: "Listening on 127.0.0.1:<port>" when
    // accepting (again), "Waiting: <reason>" while accepting is held up by a passing error (such
    // as running out of file descriptors), "Stopped: <reason>" when the listener gave up.
    void setOnStateChange(StateCallback callback);

    // Starts accepting connections.
    void start();

    // The port asked for, or the one the system chose when 0 was asked for.
    quint16 port() const { return m_port; }

  private:
    MCPServer(quint16 port, MCPTools tools, MCPServerLimits limits, APIHandler api);
    friend class MCPEndpoint;
    void reportState(const QString& text);  // main thread

    const MCPTools m_tools;  // read on both threads, never changed
    const APIHandler m_api;  // called on the main thread; whether it is set read on both
    StateCallback m_onStateChange;
    quint16 m_port;
    QThread m_thread;
    MCPEndpoint* m_endpoint = nullptr;  // lives on m_thread, deleted when it finishes
};

}  // namespace velmora
