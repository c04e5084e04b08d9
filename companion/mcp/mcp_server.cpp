#include "companion/mcp/mcp_server.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "companion/mcp/chunked_body.h"
#include "companion/mcp/http_request.h"
#include "companion/mcp/origin_check.h"
#include "companion/mcp/peer_owner.h"
#include "kit/model/big_block.h"
#include "kit/model/json_support.h"

Q_LOGGING_CATEGORY(lcMcp, "velmora.mcp", QtInfoMsg)

namespace velmora {
namespace {

// Each receive takes at most this many bytes, and the kernel's socket buffer is all that holds
// what a client sends beyond its request: once a request is complete nothing more is read, so
// a client that keeps sending meets TCP flow control instead of our memory.
constexpr std::size_t kReadChunkBytes = 65536;
// Receives per wake-up before other connections get their turn.
constexpr int kReadsPerWakeup = 16;
// Bytes a request must have sent before the rest of its buffer is offered huge pages.
constexpr std::size_t kHugePagesAfter = 4 * 1024 * 1024;
// The interim answer to a client that waits for it before sending its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Once this much of what connections held has been freed, the allocator is asked to return
// what it keeps of it.
constexpr std::size_t kReturnFreedAfter = 16 * 1024 * 1024;
// After its reply a connection reads on and discards until the client closes, so that bytes
// still on their way cannot reset the reply away, but for this long at most (and not longer
// than the idle timeout): a client that trickles bytes does not keep it.
constexpr std::chrono::milliseconds kDrainLimit{1000};
// The API's answer to a body that does not parse (or holds more values than any request may).
constexpr char kNotJSON[] = "The body is not JSON (or holds more than 8192 values).";

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// What the endpoint answers instead of handing a request to the MCP layer.
struct Refusal {
    std::string status;
    HeaderLines headers;
    std::string body{};  // the API's refusals say why in JSON; the others are empty
};

Refusal apiRefusal(std::string status, const std::string& sentence, HeaderLines headers = {}) {
    return Refusal{std::move(status), std::move(headers), apiError({}, sentence).body};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

struct Connection {
    enum class Phase {
        Reading,   // taking bytes until the request is complete
        Handling,  // request complete; the reply is being made (maybe on the main thread)
        Writing,   // sending the reply
        Draining,  // reply sent and write side shut; discarding input until the peer closes
    };

    int fd = -1;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    std::string buffer;
    std::uint64_t received = 0;         // bytes the client sent before its request was whole
    HeadScan headScan;                  // where the head ends, within its bounds
    const char* hugePagesAt = nullptr;  // the buffer whose rest was offered huge pages
    std::optional<HTTPHead> head;
    // Counted in the endpoint's bytes while `head` holds it: its bytes again, as headers.
    std::size_t headBytes = 0;
    bool headUnreadable = false;        // a blank line arrived but the head did not parse
    std::optional<ChunkedBody> chunks;  // the decoder of a chunked body, decoding in `buffer`
    json::ValueCounter values;          // the body's values so far
    std::size_t counted = 0;            // where in the buffer the values were counted to
    // Counted in the endpoint's bytes while the request is being answered: what its parsed form
    // may take (its bytes and kBytesPerParsedValue for each value).
    std::size_t answering = 0;
    std::string outHead;  // the reply's status line and headers
    std::string outBody;  // and its body, sent after them without joining the two
    // Written tool answers that go into the body where they stand, shared, never copied.
    std::vector<MCPReply::Shared> outShared;
    std::size_t outSent = 0;
    Phase phase = Phase::Reading;
    std::chrono::steady_clock::time_point lastActivity;
    std::chrono::steady_clock::time_point drainUntil;  // when Draining ends at the latest
};

// The MCP headers of a request, for the MCP layer to check against the body.
MCPRequestHeaders mcpHeadersOf(const HTTPHead& request) {
    MCPRequestHeaders out;
    const auto take = [&](const char* name, std::optional<std::string>& into) {
        if (const auto it = request.headers.find(name); it != request.headers.end())
            into = it->second;
        out.repeated = out.repeated || request.repeatedHeaders.contains(name);
    };
    take("mcp-protocol-version", out.protocolVersion);
    take("mcp-method", out.method);
    take("mcp-name", out.name);
    return out;
}

}  // namespace

// The endpoint thread's side: listener, connections, reading, parsing and routing. Connections
// are plain non-blocking descriptors watched by socket notifiers: that gives the exact reads
// above, half-closed peers, and a lingering close so that a reply is not lost to a reset.
// Thread: endpoint thread only, except for construction (main thread, before the move).
class MCPEndpoint final : public QObject {
  public:
    MCPEndpoint(MCPServer* owner, MCPServerLimits limits) : m_owner(owner), m_limits(limits) {}
    ~MCPEndpoint() override;

    bool listen(quint16 port, QString* error, quint16* bound);
    void startAccepting();

  private:
    class Listener;

    void adopt(int fd);
    bool admitsPeer(int fd);
    void onAcceptError(QAbstractSocket::SocketError);
    void makeRoomFor(quint64 newcomer);
    void onReadable(quint64 id);
    void consume(quint64 id, Connection& c);
    bool acceptHead(quint64 id, Connection& c);
    void offerHugePages(Connection& c);
    void onWritable(quint64 id);
    std::optional<Refusal> refusalFor(const HTTPHead& request) const;
    bool servesAPI(const HTTPHead& request) const;
    void handleAPI(quint64 id, const HTTPHead& request, std::string_view body);
    void handle(quint64 id, const HTTPHead& request, std::string_view body);
    void answerNow(quint64 id, Connection& c, const std::string& status,
                   const HeaderLines& extraHeaders = {}, std::string body = {});
    bool countValues(quint64 id, Connection& c, std::size_t available);
    void sendResponse(quint64 id, const std::string& status, std::string body,
                      const HeaderLines& extraHeaders = {});
    void sendReply(quint64 id, MCPReply reply);
    void finishWriting(quint64 id, Connection& c);
    void closeSilently(quint64 id, const char* why);
    void close(quint64 id);
    void releaseBuffer(Connection& c);
    void deleteRetired();
    void hold(std::size_t bytes) {
        m_bufferedBytes += bytes;
        m_heldPeak = std::max(m_heldPeak, m_bufferedBytes);
    }
    void returnFreedMemory();
    void sweepIdle();
    void reportState(const QString& text);

    MCPServer* m_owner;  // main thread; only a context for queued calls
    MCPServerLimits m_limits;
    Listener* m_listener = nullptr;
    QTimer* m_sweep = nullptr;
    quint16 m_port = 0;
    quint64 m_nextId = 1;
    std::unordered_map<quint64, Connection> m_connections;
    std::size_t m_maxConnections = 0;
    // Across unfinished requests, and what requests being answered may take.
    std::size_t m_bufferedBytes = 0;
    std::size_t m_heldPeak = 0;  // the most m_bufferedBytes was since memory was last returned
    std::array<char, kReadChunkBytes> m_chunk;
    PeerOwnerLookup m_owners;
    const uid_t m_self = ::geteuid();
    // Notifiers of closed connections, deleted together on the next turn of the event loop.
    std::vector<std::unique_ptr<QSocketNotifier>> m_retired;
    // When each refused user (or, as -1, an unknown one) was last logged.
    std::unordered_map<uid_t, std::chrono::steady_clock::time_point> m_refusalLogged;
};

// Hands accepted descriptors straight to the endpoint instead of wrapping them in QTcpSocket.
class MCPEndpoint::Listener final : public QTcpServer {
  public:
    explicit Listener(MCPEndpoint* endpoint) : QTcpServer(endpoint), m_endpoint(endpoint) {}

  protected:
    void incomingConnection(qintptr descriptor) override {
        m_endpoint->adopt(static_cast<int>(descriptor));
    }

  private:
    MCPEndpoint* m_endpoint;
};

MCPEndpoint::~MCPEndpoint() {
    for (auto& [id, c] : m_connections) {
        c.readable.reset();
        c.writable.reset();
        ::close(c.fd);
    }
}

bool MCPEndpoint::listen(quint16 port, QString* error, quint16* bound) {
    m_listener = new Listener(this);
    // On Unix QTcpServer switches SO_REUSEADDR on before binding, so a restart finds the port
    // free even while old connections sit in TIME_WAIT. QHostAddress::LocalHost is 127.0.0.1:
    // one IPv4 socket, never a dual-stack one.
    if (!m_listener->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        *error = m_listener->errorString();
        delete m_listener;
        m_listener = nullptr;
        return false;
    }
    m_listener->pauseAccepting();
    m_port = m_listener->serverPort();
    m_maxConnections = m_limits.maxConnections;
    if (m_maxConnections == 0) {
        // Leave descriptors for the rest of the process (files, devices, agent runs).
        constexpr rlim_t kReserve = 128;
        rlimit files{};
        rlim_t soft = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            soft = files.rlim_cur;
        m_maxConnections = soft > kReserve + 16 ? static_cast<std::size_t>(soft - kReserve) : 16;
    }
    *bound = m_port;
    return true;
}

void MCPEndpoint::startAccepting() {
    if (!m_listener)
        return;
    connect(m_listener, &QTcpServer::acceptError, this, &MCPEndpoint::onAcceptError);
    m_sweep = new QTimer(this);
    const auto shortest = m_limits.idleTimeout.count() > 0
                              ? std::min(m_limits.idleTimeout, kDrainLimit)
                              : kDrainLimit;
    m_sweep->setInterval(std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
    connect(m_sweep, &QTimer::timeout, this, &MCPEndpoint::sweepIdle);
    m_sweep->start();
    m_listener->resumeAccepting();
    reportState(QStringLiteral("Listening on 127.0.0.1:") + QString::number(m_port));
}

void MCPEndpoint::onAcceptError(QAbstractSocket::SocketError) {
    // QTcpServer has paused accepting.
    qCWarning(lcMcp) << "accepting stopped:" << m_listener->errorString();
    reportState(QStringLiteral("Stopped: ") + m_listener->errorString());
}

void MCPEndpoint::reportState(const QString& text) {
    QMetaObject::invokeMethod(
        m_owner, [owner = m_owner, text] { owner->reportState(text); }, Qt::QueuedConnection);
}

void MCPEndpoint::adopt(int fd) {
    if (!admitsPeer(fd)) {
        ::close(fd);
        return;
    }
    // An accepted socket has no other status flags to keep.
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        ::close(fd);
        return;
    }
    const quint64 id = m_nextId++;
    Connection& c = m_connections[id];
    c.fd = fd;
    c.lastActivity = std::chrono::steady_clock::now();
    c.readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(c.readable.get(), &QSocketNotifier::activated, this, [this, id] { onReadable(id); });
    if (m_connections.size() > m_maxConnections)
        makeRoomFor(id);
}

// Any account on this computer can reach a loopback port; only this user's clients (and root's)
// are served. Asked once per connection, before a byte of it is read. When the kernel cannot
// tell who connected, the connection is refused as well.
bool MCPEndpoint::admitsPeer(int fd) {
    const uid_t self = m_self;
    const auto owner = m_owners.ownerOf(fd);
    if (owner && servesPeer(*owner, self))
        return true;
    const uid_t who = owner && owner->attached ? owner->uid : static_cast<uid_t>(-1);
    const auto now = std::chrono::steady_clock::now();
    const auto last = m_refusalLogged.find(who);
    if (last == m_refusalLogged.end() || now - last->second >= std::chrono::minutes(1)) {
        std::erase_if(m_refusalLogged, [&](const auto& entry) {
            return now - entry.second >= std::chrono::minutes(1);
        });
        m_refusalLogged[who] = now;
        if (!owner)
            qCWarning(lcMcp).noquote() << "refused a connection: cannot tell who made it:"
                                       << QString::fromStdString(owner.error());
        else if (!owner->attached)
            qCWarning(lcMcp) << "refused a connection whose client socket no process holds";
        else
            qCWarning(lcMcp).noquote()
                << QStringLiteral(
                       "refused connections from user %1: the endpoint serves only "
                       "user %2 (logged once a minute)")
                       .arg(owner->uid)
                       .arg(self);
    }
    return false;
}

// At the connection cap the connection that has waited longest without finishing its request
// (or that only lingers after its reply) makes room for the new one. Without the cap, stalled
// clients exhaust the process's descriptors, and then the listener spins on failing accepts
// and nobody is served until they leave.
void MCPEndpoint::makeRoomFor(quint64 newcomer) {
    auto victim = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        const auto phase = it->second.phase;
        if (it->first == newcomer ||
            (phase != Connection::Phase::Reading && phase != Connection::Phase::Draining))
            continue;
        if (victim == m_connections.end() || it->second.lastActivity < victim->second.lastActivity)
            victim = it;
    }
    closeSilently(victim != m_connections.end() ? victim->first : newcomer, "too many connections");
}

void MCPEndpoint::onReadable(quint64 id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = it->second;
    c.lastActivity = std::chrono::steady_clock::now();

    if (c.phase == Connection::Phase::Draining) {
        for (int i = 0; i < kReadsPerWakeup; ++i) {
            const ssize_t n = ::recv(c.fd, m_chunk.data(), m_chunk.size(), 0);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            close(id);  // the peer closed (or failed): done
            return;
        }
        return;
    }
    if (c.phase != Connection::Phase::Reading)
        return;

    for (int i = 0; i < kReadsPerWakeup; ++i) {
        // Receive into the shared chunk first: an idle connection then holds only what it sent.
        const ssize_t n = ::recv(c.fd, m_chunk.data(), m_chunk.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            closeSilently(id, n == 0 ? "peer finished before a whole request" : "receive error");
            return;
        }
        // Every unfinished request together may hold only so much memory.
        if (m_limits.maxBufferedBytes > 0 &&
            m_bufferedBytes + static_cast<std::size_t>(n) > m_limits.maxBufferedBytes) {
            closeSilently(id, "too many bytes buffered across connections");
            return;
        }
        c.buffer.append(m_chunk.data(), static_cast<std::size_t>(n));
        c.received += static_cast<std::uint64_t>(n);
        hold(static_cast<std::size_t>(n));
        consume(id, c);
        // consume may have closed the connection, which ends `c`.
        const auto still = m_connections.find(id);
        if (still == m_connections.end() || still->second.phase != Connection::Phase::Reading)
            return;
    }
}

// Looks at the bytes so far: closes, answers, completes the request, or waits for more.
void MCPEndpoint::consume(quint64 id, Connection& c) {
    // What the client sent counts, framing included: a chunked body, whose buffer holds only
    // the decoded bytes, has the same limit as one of a declared length.
    if (c.received > m_limits.maxRequestBytes) {
        closeSilently(id, "request too large");
        return;
    }
    if (!c.head && !c.headUnreadable) {
        // The head is bounded before any of it is stored as headers.
        switch (c.headScan.scan(c.buffer)) {
            case HeadScan::Status::NeedMore:
                return;
            case HeadScan::Status::TooLarge:
                answerNow(id, c, "431 Request Header Fields Too Large");
                return;
            case HeadScan::Status::Complete:
                c.head = HTTPHead::parse(c.buffer);
                c.headUnreadable = !c.head;
                if (!c.head)
                    return;
                // While the body comes, the head is held twice: in the buffer and as headers.
                c.headBytes =
                    c.head->bodyOffset + (c.head->headers.size() + 1) * kBytesPerParsedValue;
                hold(c.headBytes);
                c.counted = c.head->bodyOffset;
                if (!acceptHead(id, c))
                    return;
                break;
        }
    }
    if (!c.head)
        return;

    std::size_t bodyEnd = 0;
    if (c.chunks) {
        // Decoding only ever shrinks the buffer: framing is dropped, data moves down over it.
        const std::size_t before = c.buffer.size();
        const auto status = c.chunks->decode(c.buffer);
        m_bufferedBytes -= before - c.buffer.size();
        if (status == ChunkedBody::Status::Malformed) {
            answerNow(id, c, "400 Bad Request");
            return;
        }
        if (!countValues(id, c, c.chunks->bodyEnd()))
            return;
        if (status == ChunkedBody::Status::NeedMore) {
            offerHugePages(c);
            return;
        }
        bodyEnd = c.chunks->bodyEnd();
    } else {
        const auto whole = c.head->bodyOffset + static_cast<std::uint64_t>(c.head->contentLength);
        if (!countValues(id, c,
                         static_cast<std::size_t>(std::min<std::uint64_t>(c.buffer.size(), whole))))
            return;
        if (c.buffer.size() < whole) {
            // Room for the whole request once a quarter of it is here: a body of megabytes
            // then stops being copied to ever larger buffers, and no client gets more room
            // than four times what it really sent.
            if (whole <= m_limits.maxRequestBytes && c.buffer.capacity() < whole &&
                4 * static_cast<std::uint64_t>(c.buffer.size()) >= whole)
                c.buffer.reserve(static_cast<std::size_t>(whole));
            offerHugePages(c);
            return;
        }
        bodyEnd = static_cast<std::size_t>(whole);
    }

    // The request is handled where it lies: the buffer moves here, out of the connection (which
    // handling may close), and the body is read in place, never copied.
    const HTTPHead head = std::move(*c.head);
    const std::string buffer = std::exchange(c.buffer, {});
    m_bufferedBytes -= buffer.size() + std::exchange(c.headBytes, 0);
    // Until the reply is written, the request counts by what it may become: handed to the main
    // thread it waits there as parsed messages, and each waiting request holds its own.
    c.answering = buffer.size() + c.values.values() * kBytesPerParsedValue;
    hold(c.answering);
    // One request per connection: nothing more is read until the reply is out. A reply made here
    // and taken by the socket at once leaves the notifier as it is (each switch wakes the event
    // loop); one that waits, for the main thread or for the client, switches it off meanwhile.
    c.phase = Connection::Phase::Handling;
    handle(id, head, std::string_view(buffer).substr(head.bodyOffset, bodyEnd - head.bodyOffset));
}

// Counts the values of the body bytes that arrived (decoded, for a chunked body), up to
// `available` in the buffer. A body with more than any request may hold is answered at once, as
// a body that is not JSON would be once whole, unless its head is refused: its bytes then need
// not be buffered, and no document is made of them. False when the connection was answered.
bool MCPEndpoint::countValues(quint64 id, Connection& c, std::size_t available) {
    if (available <= c.counted)
        return true;
    c.values.feed(std::string_view(c.buffer).substr(c.counted, available - c.counted));
    c.counted = available;
    if (c.values.values() <= kMaxBodyValues)
        return true;
    if (auto refusal = refusalFor(*c.head)) {
        answerNow(id, c, refusal->status, refusal->headers, std::move(refusal->body));
    } else if (servesAPI(*c.head)) {
        const APIReply reply = apiError("400 Bad Request", kNotJSON);
        answerNow(id, c, reply.status, {}, reply.body);
    } else {
        MCPReply reply = parseErrorReply();
        answerNow(id, c, reply.status, {}, std::move(reply.body));
    }
    return false;
}

// What the head alone decides, as soon as it is here. A body whose end cannot be known is
// refused at once. A client that expects "100 Continue" waits for it before sending its body:
// it gets the final answer at once when the request would be refused anyway, and the interim
// answer otherwise. False when the connection was answered or closed.
bool MCPEndpoint::acceptHead(quint64 id, Connection& c) {
    const HTTPHead& head = *c.head;
    if (head.contentLength < 0) {
        closeSilently(id, "negative Content-Length");
        return false;
    }
    switch (head.framing) {
        case BodyFraming::Invalid:
            answerNow(id, c, "400 Bad Request");
            return false;
        case BodyFraming::Unsupported:
            answerNow(id, c, "501 Not Implemented");
            return false;
        case BodyFraming::Chunked:
            c.chunks.emplace(head.bodyOffset);
            break;
        case BodyFraming::Length:
            break;
    }

    const auto expect = head.headers.find("expect");
    if (expect == head.headers.end() || expect->second.empty())
        return true;
    if (auto refusal = refusalFor(head)) {
        answerNow(id, c, refusal->status, refusal->headers, std::move(refusal->body));
        return false;
    }
    if (!equalsIgnoringCase(expect->second, "100-continue")) {
        answerNow(id, c, "417 Expectation Failed");
        return false;
    }
    const auto whole = head.bodyOffset + static_cast<std::uint64_t>(head.contentLength);
    if (!c.chunks) {
        if (whole > m_limits.maxRequestBytes) {
            answerNow(id, c, "413 Content Too Large");
            return false;
        }
        if (c.buffer.size() >= whole)
            return true;  // the body came without waiting: no interim answer needed
    }
    // Nothing was sent on this connection yet, so its socket buffer takes these few bytes
    // whole; anything else means the connection is unusable.
    ssize_t n = 0;
    do {
        n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(kContinue.size())) {
        closeSilently(id, "could not send 100 Continue");
        return false;
    }
    return true;
}

// A request that has really sent megabytes fills the rest of its buffer in huge pages (again
// whenever the buffer moved). Not before: a page of 2 MB for a client that sends a few bytes
// more would cost far more than what it sent.
void MCPEndpoint::offerHugePages(Connection& c) {
    if (c.buffer.size() >= kHugePagesAfter && c.hugePagesAt != c.buffer.data()) {
        c.hugePagesAt = c.buffer.data();
        preferHugePages(c.buffer.data() + c.buffer.size(), c.buffer.capacity() - c.buffer.size());
    }
}

// Web pages may not drive the endpoint: a foreign Origin, a Host that is not a loopback name of
// this endpoint, or either header given twice is refused. Then the path and the method.
std::optional<Refusal> MCPEndpoint::refusalFor(const HTTPHead& request) const {
    const auto origin = request.headers.find("origin");
    const auto host = request.headers.find("host");
    if ((origin != request.headers.end() && !isLoopbackOrigin(origin->second)) ||
        (host != request.headers.end() && !isLoopbackHost(host->second, m_port)) ||
        request.repeatedHeaders.contains("origin") || request.repeatedHeaders.contains("host"))
        return Refusal{"403 Forbidden", {}};
    if (request.path != "/mcp" && m_owner->m_api) {
        const APIMatch match = matchAPIRoute(request.method, request.path);
        switch (match.kind) {
            case APIMatch::Kind::NotAPI:
                return Refusal{"404 Not Found", {}};
            case APIMatch::Kind::NotFound:
                return apiRefusal("404 Not Found", "No such route; docs/notices.md lists them.");
            case APIMatch::Kind::MethodNotAllowed:
                return apiRefusal("405 Method Not Allowed",
                                  "This route takes " + match.allow + " only.",
                                  {{"Allow", match.allow}});
            case APIMatch::Kind::BadPath:
                return apiRefusal("400 Bad Request",
                                  "The name in the path is not percent-encoded right, or is . "
                                  "or .., which a path cannot carry.");
            case APIMatch::Kind::Found:
                break;
        }
        if (!match.takesBody)
            return std::nullopt;
        const auto type = request.headers.find("content-type");
        if (type == request.headers.end() || request.repeatedHeaders.contains("content-type") ||
            !isJsonContentType(type->second))
            return apiRefusal("415 Unsupported Media Type",
                              "The body must be JSON, sent as Content-Type: application/json.");
        return std::nullopt;
    }
    if (request.path != "/mcp")
        return Refusal{"404 Not Found", {}};
    if (request.method != "POST")
        return Refusal{"405 Method Not Allowed", {{"Allow", "POST"}}};
    // A page may POST text/plain (or a form, or a typeless blob) without the browser asking
    // first; only application/json needs a preflight, which gets no grant here.
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end() || request.repeatedHeaders.contains("content-type") ||
        !isJsonContentType(type->second))
        return Refusal{"415 Unsupported Media Type", {}};
    return std::nullopt;
}

// Answers from the head (or from malformed chunks, or a body beyond its values), without reading
// the rest of the request. Nothing of the request is kept.
void MCPEndpoint::answerNow(quint64 id, Connection& c, const std::string& status,
                            const HeaderLines& extraHeaders, std::string body) {
    releaseBuffer(c);
    c.head.reset();
    c.chunks.reset();
    c.phase = Connection::Phase::Handling;
    c.readable->setEnabled(false);
    sendResponse(id, status, std::move(body), extraHeaders);
}

void MCPEndpoint::handle(quint64 id, const HTTPHead& request, std::string_view body) {
    if (auto refusal = refusalFor(request)) {
        sendResponse(id, refusal->status, std::move(refusal->body), refusal->headers);
        return;
    }
    if (servesAPI(request)) {
        handleAPI(id, request, body);
        return;
    }
    auto parsed = parsePostBody(body, mcpHeadersOf(request));
    if (auto* reply = std::get_if<MCPReply>(&parsed)) {
        sendReply(id, std::move(*reply));
        return;
    }
    auto& messages = std::get<MCPMessages>(parsed);
    // A read of an answer at hand is answered here: the main thread is not woken for it, and
    // however many such reads wait, none waits for the main thread. The tools never change after
    // the server was made, so reading them here is safe.
    if (auto reply = answerFromPublished(messages, m_owner->m_tools)) {
        sendReply(id, std::move(*reply));
        return;
    }
    // The MCP layer and the tools run on the main thread; the reply comes back here.
    if (const auto it = m_connections.find(id); it != m_connections.end())
        it->second.readable->setEnabled(false);
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, endpoint = this, id, messages = std::move(messages)] {
            MCPReply reply = answerMessages(messages, owner->m_tools);
            QMetaObject::invokeMethod(
                endpoint,
                [endpoint, id, reply = std::move(reply)]() mutable {
                    endpoint->sendReply(id, std::move(reply));
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

bool MCPEndpoint::servesAPI(const HTTPHead& request) const {
    return m_owner->m_api && request.path != "/mcp" &&
           matchAPIRoute(request.method, request.path).kind != APIMatch::Kind::NotAPI;
}

// A request the head found a route for (refusalFor passed it): its body is parsed here, the
// board is changed on the main thread, and the reply comes back here.
void MCPEndpoint::handleAPI(quint64 id, const HTTPHead& request, std::string_view body) {
    const APIMatch match = matchAPIRoute(request.method, request.path);
    APIRequest call{match.route, request.method, match.name, nullptr};
    if (match.takesBody) {
        auto parsed = json::parse(body, kMaxBodyValues);
        if (!parsed) {
            const APIReply reply = apiError("400 Bad Request", kNotJSON);
            sendResponse(id, reply.status, reply.body);
            return;
        }
        call.body = std::move(*parsed);
    }
    if (const auto it = m_connections.find(id); it != m_connections.end())
        it->second.readable->setEnabled(false);
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, endpoint = this, id, call = std::move(call)] {
            APIReply reply = owner->m_api(call);
            QMetaObject::invokeMethod(
                endpoint,
                [endpoint, id, reply = std::move(reply)]() mutable {
                    HeaderLines headers(reply.headers.begin(), reply.headers.end());
                    endpoint->sendResponse(id, reply.status, std::move(reply.body), headers);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void MCPEndpoint::sendResponse(quint64 id, const std::string& status, std::string body,
                               const HeaderLines& extraHeaders) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;  // the connection was closed meanwhile
    Connection& c = it->second;
    m_bufferedBytes -= std::exchange(c.answering, 0);
    const std::size_t size =
        body.size() + std::accumulate(c.outShared.begin(), c.outShared.end(), std::size_t{0},
                                      [](std::size_t sum, const MCPReply::Shared& piece) {
                                          return sum + piece.text->size();
                                      });
    std::string& out = c.outHead;
    out = "HTTP/1.1 " + status + "\r\n";
    if (size > 0)
        out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(size) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : extraHeaders)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    c.outBody = std::move(body);
    c.phase = Connection::Phase::Writing;
    c.lastActivity = std::chrono::steady_clock::now();
    onWritable(id);
}

void MCPEndpoint::sendReply(quint64 id, MCPReply reply) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;  // the connection was closed meanwhile
    it->second.outShared = std::move(reply.shared);
    sendResponse(id, reply.status, std::move(reply.body));
}

void MCPEndpoint::onWritable(quint64 id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = it->second;
    // The reply in order: head, then the body's runs with the shared pieces between them.
    std::vector<std::string_view> runs;
    runs.reserve(2 + 2 * c.outShared.size());
    runs.emplace_back(c.outHead);
    std::size_t from = 0;
    for (const auto& piece : c.outShared) {
        runs.push_back(std::string_view(c.outBody).substr(from, piece.at - from));
        runs.emplace_back(*piece.text);
        from = piece.at;
    }
    runs.push_back(std::string_view(c.outBody).substr(from));
    std::size_t total = 0;
    for (const auto run : runs)
        total += run.size();
    std::vector<iovec> parts;
    parts.reserve(runs.size());
    while (c.outSent < total) {
        // Everything left in one call; what was sent already is skipped.
        parts.clear();
        std::size_t skip = c.outSent;
        for (const auto run : runs) {
            if (skip >= run.size()) {
                skip -= run.size();
                continue;
            }
            parts.push_back({const_cast<char*>(run.data()) + skip, run.size() - skip});
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = std::min<std::size_t>(parts.size(), IOV_MAX);
        const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            c.readable->setEnabled(false);
            if (!c.writable) {
                c.writable = std::make_unique<QSocketNotifier>(c.fd, QSocketNotifier::Write);
                connect(c.writable.get(), &QSocketNotifier::activated, this,
                        [this, id] { onWritable(id); });
            }
            c.writable->setEnabled(true);
            return;
        }
        if (n <= 0) {
            close(id);  // the client is gone; nobody to answer
            return;
        }
        c.outSent += static_cast<std::size_t>(n);
        c.lastActivity = std::chrono::steady_clock::now();
    }
    finishWriting(id, c);
}

// The whole reply is out: shut the write side and read on until the peer closes, so that
// request bytes still in flight cannot turn the close into a reset that loses the reply.
void MCPEndpoint::finishWriting(quint64 id, Connection& c) {
    if (c.writable)
        c.writable->setEnabled(false);
    std::string().swap(c.outHead);
    std::string().swap(c.outBody);
    c.outShared.clear();
    c.phase = Connection::Phase::Draining;
    c.drainUntil = std::chrono::steady_clock::now() +
                   (m_limits.idleTimeout.count() > 0 ? std::min(m_limits.idleTimeout, kDrainLimit)
                                                     : kDrainLimit);
    if (::shutdown(c.fd, SHUT_WR) < 0) {
        close(id);
        return;
    }
    c.readable->setEnabled(true);
}

void MCPEndpoint::closeSilently(quint64 id, const char* why) {
    qCDebug(lcMcp) << "closing a connection without reply:" << why;
    close(id);
}

void MCPEndpoint::close(quint64 id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = it->second;
    releaseBuffer(c);
    // This may run inside a notifier's own signal: unregister now, delete later, all that were
    // retired meanwhile at once.
    for (auto* notifier : {c.readable.release(), c.writable.release()}) {
        if (!notifier)
            continue;
        notifier->setEnabled(false);
        if (m_retired.empty())
            QMetaObject::invokeMethod(
                this, [this] { deleteRetired(); }, Qt::QueuedConnection);
        m_retired.emplace_back(notifier);
    }
    ::close(c.fd);
    m_connections.erase(it);
}

void MCPEndpoint::deleteRetired() {
    m_retired.clear();
}

void MCPEndpoint::releaseBuffer(Connection& c) {
    m_bufferedBytes -=
        c.buffer.size() + std::exchange(c.headBytes, 0) + std::exchange(c.answering, 0);
    std::string().swap(c.buffer);
}

void MCPEndpoint::sweepIdle() {
    const auto now = std::chrono::steady_clock::now();
    const bool idleDeadline = m_limits.idleTimeout.count() > 0;
    std::vector<quint64> stale;
    for (const auto& [id, c] : m_connections) {
        // A request being answered waits for the main thread, however long that takes.
        if (c.phase == Connection::Phase::Handling)
            continue;
        if ((idleDeadline && c.lastActivity < now - m_limits.idleTimeout) ||
            (c.phase == Connection::Phase::Draining && now >= c.drainUntil))
            stale.push_back(id);
    }
    for (const quint64 id : stale)
        closeSilently(id, "idle, or done draining");
    returnFreedMemory();
}

// Requests are read in 64 KiB steps, and their heads and documents are made of small blocks, all
// below the size that the allocator maps on its own and returns when freed. It keeps such
// blocks in this thread's arena, scattered among blocks still in use, where trimming the top
// of the heap cannot reach them: a thousand connections that held 100 MB left it all resident
// after they closed. So after a large drop, the free pages are handed back. The trim walks only
// the free blocks, and runs at most once a sweep.
void MCPEndpoint::returnFreedMemory() {
    if (m_heldPeak - m_bufferedBytes < kReturnFreedAfter)
        return;
    m_heldPeak = m_bufferedBytes;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

MCPServer::MCPServer(quint16 port, MCPTools tools, MCPServerLimits limits, APIHandler api)
    : m_tools(std::move(tools)), m_api(std::move(api)), m_port(port) {
    m_thread.setObjectName(QStringLiteral("velmora.mcp"));
    m_endpoint = new MCPEndpoint(this, limits);
    m_endpoint->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_endpoint, &QObject::deleteLater);
    m_thread.start();
}

MCPServer::~MCPServer() {
    m_thread.quit();
    m_thread.wait();
}

Result<std::unique_ptr<MCPServer>, QString> MCPServer::create(quint16 port, MCPTools tools,
                                                              MCPServerLimits limits,
                                                              APIHandler api) {
    std::unique_ptr<MCPServer> server(
        new MCPServer(port, std::move(tools), limits, std::move(api)));
    bool listening = false;
    QString error;
    quint16 bound = 0;
    QMetaObject::invokeMethod(
        server->m_endpoint, [&] { listening = server->m_endpoint->listen(port, &error, &bound); },
        Qt::BlockingQueuedConnection);
    if (!listening)
        return unexpected(error);
    server->m_port = bound;
    return server;
}

void MCPServer::setOnStateChange(StateCallback callback) {
    m_onStateChange = std::move(callback);
}

void MCPServer::start() {
    QMetaObject::invokeMethod(
        m_endpoint, [endpoint = m_endpoint] { endpoint->startAccepting(); }, Qt::QueuedConnection);
}

void MCPServer::reportState(const QString& text) {
    if (m_onStateChange)
        m_onStateChange(text);
}

}  // namespace velmora
