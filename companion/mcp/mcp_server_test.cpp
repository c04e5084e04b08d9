#include "companion/mcp/mcp_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/mcp/testing/fake_tools.h"
#include "companion/mcp/testing/other_user.h"
#include "companion/mcp/testing/raw_http.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::parseResponse;
using testing::postRequest;
using testing::RawClient;
using testing::roundTrip;
using testing::runServing;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";

class MCPServerTest : public ::testing::Test {
  protected:
    void SetUp() override { startServer({}); }

    void startServer(MCPServerLimits limits) {
        m_server.reset();
        m_states.clear();
        auto created = MCPServer::create(0, handler(), limits);
        ASSERT_TRUE(created) << created.error().toStdString();
        m_server = std::move(*created);
        m_server->setOnStateChange([this](const QString& text) {
            m_stateOnMainThread = QThread::currentThread() == qApp->thread();
            m_states.push_back(text);
        });
        m_server->start();
        ASSERT_TRUE(waitFor([&] { return !m_states.isEmpty(); }));
    }

    MCPTools handler() {
        MCPTools tools = testing::fakeTools(m_tasks);
        tools.call = [this, fake = tools.call](const std::string& name, const Json& arguments) {
            m_handlerOnMainThread = QThread::currentThread() == qApp->thread();
            if (m_duringCall)
                m_duringCall();
            return fake(name, arguments);
        };
        return tools;
    }

    quint16 port() const { return m_server->port(); }

    std::shared_ptr<testing::FakeTasks> m_tasks = std::make_shared<testing::FakeTasks>();
    std::unique_ptr<MCPServer> m_server;
    QStringList m_states;
    bool m_stateOnMainThread = false;
    bool m_handlerOnMainThread = false;
    std::function<void()> m_duringCall;  // runs inside every tool call, on the main thread
};

TEST_F(MCPServerTest, AnswersInitializeWithTheExactHeadAndCloses) {
    EXPECT_EQ(m_states,
              QStringList{QStringLiteral("Listening on 127.0.0.1:") + QString::number(port())});
    EXPECT_TRUE(m_stateOnMainThread);

    const auto answer = roundTrip(port(), postRequest(kInitialize));
    const auto response = parseResponse(answer);
    ASSERT_TRUE(response) << answer;
    EXPECT_EQ(response->head,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(response->body.size()) + "\r\nConnection: close");
    const Json body = Json::parse(response->body);
    EXPECT_EQ(body["id"], 1);
    EXPECT_EQ(body["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(body["result"]["serverInfo"]["name"], "velmora");
}

TEST_F(MCPServerTest, CallsToolsOnTheMainThread) {
    const auto answer = roundTrip(
        port(),
        postRequest(
            R"({"id":"a","method":"tools/call","params":{"name":"add_task","arguments":{"title":"Water plants"}}})"));
    const auto response = parseResponse(answer);
    ASSERT_TRUE(response) << answer;
    EXPECT_EQ(Json::parse(response->body)["result"]["content"][0]["text"],
              "Added \"Water plants\".");
    EXPECT_TRUE(m_handlerOnMainThread);
    EXPECT_EQ(m_tasks->titles, std::vector<std::string>{"Water plants"});
}

// A read of an unchanged list is answered on the endpoint thread from the published answer: it
// needs no main thread (here blocked reading the answer itself) and runs no tool. Its shared
// pieces, megabytes beyond what the socket takes at once, arrive whole and in order. A change
// withdraws it: the next read runs the tool again.
TEST_F(MCPServerTest, AnswersPublishedReadsWithoutTheMainThread) {
    for (int i = 0; i < 30'000; ++i)
        m_tasks->titles.push_back("Task " + std::to_string(i) + " " + std::string(80, 'x'));
    const std::string list =
        postRequest(R"({"id":1,"method":"tools/call","params":{"name":"list_tasks"}})");
    // Writing 6 MB of answer under the sanitizers on two busy cores can keep the socket silent
    // for seconds before the first byte: the reads wait for the close, up to a minute.
    constexpr auto kLongAnswer = std::chrono::milliseconds(60'000);
    const auto first = parseResponse(roundTrip(port(), list, kLongAnswer));
    ASSERT_TRUE(first);
    ASSERT_GT(first->body.size(), 6'000'000u);
    const Json listed = Json::parse(first->body)["result"];
    EXPECT_EQ(listed["structuredContent"]["tasks"].size(), 30'000u);
    EXPECT_EQ(listed["structuredContent"]["tasks"][29'999]["title"], m_tasks->titles.back());
    const int calls = m_tasks->calls;

    {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(list));
        const auto again = parseResponse(client.readUntilClosed(kLongAnswer).bytes);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->head, first->head);
        EXPECT_TRUE(again->body == first->body);
    }
    EXPECT_EQ(m_tasks->calls, calls);

    const auto added = parseResponse(roundTrip(
        port(),
        postRequest(
            R"({"id":2,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Last"}}})")));
    ASSERT_TRUE(added);
    const auto after = parseResponse(roundTrip(port(), list, kLongAnswer));
    ASSERT_TRUE(after);
    EXPECT_EQ(m_tasks->calls, calls + 2);
    EXPECT_EQ(Json::parse(after->body)["result"]["structuredContent"]["tasks"].back()["title"],
              "Last");
}

// The MCP headers reach the MCP layer from the wire, in any letter case and with surrounding
// blanks, and its refusals keep their own status with the JSON-RPC error as the body.
TEST_F(MCPServerTest, ChecksTheMcpHeadersOfBothEras) {
    const std::string call =
        R"({"id":3,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Tea"},)"
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
        R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
    struct Case {
        std::string_view name;
        std::string request;
        std::string_view status;
        int code;  // 0: a result
    };
    const Case cases[] = {
        {"the per-request era",
         postRequest(call,
                     "mcp-protocol-version: 2026-07-28\r\nMCP-METHOD: tools/call\r\n"
                     "Mcp-Name:  add_task \r\n"),
         "200 OK", 0},
        {"its name header disagrees",
         postRequest(call,
                     "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\n"
                     "Mcp-Name: remove_task\r\n"),
         "400 Bad Request", kHeaderMismatch},
        {"its method header given twice",
         postRequest(call,
                     "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\n"
                     "Mcp-Method: tools/call\r\nMcp-Name: add_task\r\n"),
         "400 Bad Request", kHeaderMismatch},
        {"a method it does not have",
         postRequest(R"({"id":3,"method":"ping","params":{"_meta":{)"
                     R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                     R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
                     "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: ping\r\n"),
         "404 Not Found", -32601},
        {"the handshake era with a version it serves",
         postRequest(R"({"id":3,"method":"tools/list"})", "MCP-Protocol-Version: 2025-06-18\r\n"),
         "200 OK", 0},
        {"the handshake era with one it does not",
         postRequest(R"({"id":3,"method":"tools/list"})", "MCP-Protocol-Version: 1999-01-01\r\n"),
         "400 Bad Request", -32000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = roundTrip(port(), c.request);
        const auto response = parseResponse(answer);
        ASSERT_TRUE(response) << answer;
        EXPECT_EQ(response->head.substr(0, response->head.find("\r\n")),
                  "HTTP/1.1 " + std::string(c.status));
        EXPECT_NE(response->head.find("Content-Type: application/json"), std::string::npos);
        const Json body = Json::parse(response->body);
        EXPECT_EQ(body["id"], c.code == -32000 ? Json(nullptr) : Json(3));
        if (c.code == 0) {
            EXPECT_TRUE(body.contains("result")) << response->body;
        } else {
            EXPECT_EQ(body["error"]["code"], c.code) << response->body;
        }
    }
    EXPECT_EQ(m_tasks->titles, std::vector<std::string>{"Tea"});
}

struct RouteCase {
    std::string_view name;
    std::string request;
    std::string_view head;  // exact; empty for a 200
};

TEST_F(MCPServerTest, RoutesByOriginPathAndMethod) {
    const std::string ping = R"({"id":1,"method":"ping"})";
    const std::string chunked =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string_view badRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close";
    // The body is never sent: a refused head is answered at once.
    const std::string waits = "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n";
    const RouteCase cases[] = {
        {"GET for /mcp", "GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\nAllow: "
         "POST"},
        {"the method in lower case", "post /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\nAllow: "
         "POST"},
        {"DELETE for /mcp", "DELETE /mcp HTTP/1.1\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\nAllow: "
         "POST"},
        {"POST for /mcp/", "POST /mcp/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close"},
        {"GET for /", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close"},
        {"a foreign origin, even for another path",
         "GET /other HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close"},
        {"the origin null", postRequest(ping, "Origin: null\r\n"),
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close"},
        {"a page served from localhost", postRequest(ping, "origin: http://localhost:5173\r\n"),
         ""},
        {"no origin, a query",
         "POST /mcp?x=1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
         "24\r\n\r\n" +
             ping,
         ""},
        {"a body that is not JSON", postRequest("{{{"),
         "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: "
         "75\r\nConnection: close"},
        {"only a notification", postRequest(R"({"method":"notifications/initialized"})"),
         "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close"},

        {"a chunked body with an extension and a trailer",
         chunked + "5\r\n{\"id\"\r\n13;x=y\r\n:1,\"method\":\"ping\"}\r\n0\r\nX-T: 1\r\n\r\n", ""},
        {"chunks whose size is not hex", chunked + "zz\r\n{}\r\n0\r\n\r\n", badRequest},
        {"a chunk longer than its size", chunked + "1\r\n{}\r\n0\r\n\r\n", badRequest},
        {"a bare LF in the chunks", chunked + "2\n{}\r\n0\r\n\r\n", badRequest},
        {"a chunk size beyond 64 bits", chunked + "10000000000000000\r\n", badRequest},
        {"a chunk-size line without end", chunked + std::string(5000, '0'), badRequest},
        {"trailers without end", chunked + "0\r\n" + std::string(20000, 't'), badRequest},
        {"chunked and a length",
         "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 24\r\n\r\n" + ping,
         badRequest},
        {"a coding other than chunked", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         badRequest},
        {"a coding before chunked",
         "POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1f\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close"},
        {"an expectation other than 100-continue", postRequest(ping, "Expect: 200-ok\r\n"),
         "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close"},
        {"an expectation for another path", "POST /other HTTP/1.1\r\n" + waits,
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close"},
        {"an expectation from a foreign origin",
         "POST /mcp HTTP/1.1\r\nOrigin: http://evil.example\r\n" + waits,
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close"},
        {"an expectation with another method", "PUT /mcp HTTP/1.1\r\n" + waits,
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\nAllow: "
         "POST"},
        {"an expectation for a body beyond the limit",
         "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nExpect: "
         "100-continue\r\nContent-Length: 30000000\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = roundTrip(port(), c.request);
        const auto response = parseResponse(answer);
        ASSERT_TRUE(response) << answer;
        if (c.head.empty()) {
            EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(Json::parse(response->body)["result"], Json::object());
        } else {
            EXPECT_EQ(response->head, c.head);
        }
    }
}

// A page on any loopback port passes the Origin check, so the body's type must be one that a
// browser only sends after a preflight, and the preflight gets no grant: what a page can send
// without asking (text/plain, a form, a typeless body) is refused before any tool runs.
TEST_F(MCPServerTest, TakesOnlyJsonAndGrantsNoPreflight) {
    const std::string call =
        R"({"id":1,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"x"}}})";
    auto post = [&](const std::string& headers) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
               "\r\nOrigin: http://localhost:3000\r\n" + headers +
               "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    };
    const std::string_view unsupported =
        "HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\nConnection: close";
    const RouteCase cases[] = {
        {"text/plain, as a page sends it", post("Content-Type: text/plain;charset=UTF-8\r\n"),
         unsupported},
        {"a form", post("Content-Type: application/x-www-form-urlencoded\r\n"), unsupported},
        {"no type at all", post(""), unsupported},
        {"JSON and then text/plain",
         post("Content-Type: application/json\r\nContent-Type: text/plain\r\n"), unsupported},
        {"text/plain that waits for 100 Continue",
         post("Content-Type: text/plain\r\nExpect: 100-continue\r\n"), unsupported},
        {"the preflight",
         "OPTIONS /mcp HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:3000\r\n"
         "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: "
         "content-type\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\nAllow: "
         "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = roundTrip(port(), c.request);
        const auto response = parseResponse(answer);
        ASSERT_TRUE(response) << answer;
        EXPECT_EQ(response->head, c.head);
    }
    EXPECT_TRUE(m_tasks->titles.empty());

    // JSON with a charset is served.
    const auto answer =
        roundTrip(port(), post("Content-Type: Application/JSON; charset=utf-8\r\n"));
    const auto response = parseResponse(answer);
    ASSERT_TRUE(response) << answer;
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(m_tasks->titles, std::vector<std::string>{"x"});
}

// curl run as `user` with a tools/call of add_task: what it printed, and its exit status.
std::pair<std::string, int> curlAs(const testing::OtherUser& user, quint16 port) {
    QProcess curl;
    testing::startAs(curl, user, QStringLiteral("curl"),
                     {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("20"),
                      QStringLiteral("--noproxy"), QStringLiteral("*"), QStringLiteral("-H"),
                      QStringLiteral("Content-Type: application/json"), QStringLiteral("--data"),
                      QStringLiteral(R"({"id":1,"method":"tools/call","params":{"name":"add_task",)"
                                     R"("arguments":{"title":"from a neighbour"}}})"),
                      QStringLiteral("http://127.0.0.1:%1/mcp").arg(port)});
    // The endpoint answers tools from this thread's event loop.
    QDeadlineTimer deadline(40s);
    while (!curl.waitForFinished(20) && !deadline.hasExpired())
        QCoreApplication::processEvents();
    return {curl.readAllStandardOutput().toStdString(), curl.exitCode()};
}

std::mutex g_logLock;
QStringList g_log;

void keepLog(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard guard(g_logLock);
    g_log.append(text);
}

// Any account can reach 127.0.0.1: another user's connection is closed before a byte of it is
// read (no tool runs, no reply), and that is logged once, not once per connection.
TEST_F(MCPServerTest, ClosesConnectionsOfAnotherUser) {
    const auto other = testing::otherUser();
    if (!other)
        GTEST_SKIP() << other.error();
    {
        std::lock_guard guard(g_logLock);
        g_log.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(keepLog);
    const auto first = curlAs(*other, port());
    const auto second = curlAs(*other, port());
    qInstallMessageHandler(previous);
    EXPECT_EQ(first.first, "");
    EXPECT_NE(first.second, 0);
    EXPECT_EQ(second.first, "");
    EXPECT_TRUE(m_tasks->titles.empty());
    std::lock_guard guard(g_logLock);
    EXPECT_EQ(
        g_log.filter(QStringLiteral("refused connections from user %1:").arg(other->uid)).size(), 1)
        << g_log.join(QLatin1Char('\n')).toStdString();

    // This user is still served.
    const auto response = parseResponse(roundTrip(port(), postRequest(kInitialize)));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
}

// Only the loopback names of this endpoint may stand in Host (a page whose own name resolves to
// 127.0.0.1 sends its name), and neither Host nor Origin may be given twice.
TEST_F(MCPServerTest, RefusesForeignHostsAndRepeatedOriginOrHost) {
    const std::string ping = R"({"id":1,"method":"ping"})";
    const std::string p = std::to_string(port());
    const struct {
        const char* name;
        std::string headers;
        bool served;
    } cases[] = {
        {"127.0.0.1 without a port", "Host: 127.0.0.1\r\n", true},
        {"127.0.0.1 with the port", "Host: 127.0.0.1:" + p + "\r\n", true},
        {"localhost in capitals", "Host: LOCALHOST:" + p + "\r\n", true},
        {"the IPv6 loopback", "Host: [::1]:" + p + "\r\n", true},
        {"another name", "Host: evil.example\r\n", false},
        {"another name with the port", "Host: evil.example:" + p + "\r\n", false},
        {"a loopback name with another port", "Host: 127.0.0.1:1\r\n", false},
        {"a name that starts like localhost", "Host: localhost.evil.example\r\n", false},
        {"an empty host", "Host: \r\n", false},
        {"two hosts", "Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
        {"two origins", "Origin: http://localhost\r\nOrigin: http://evil.example\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\n" +
                                    c.headers + "Content-Length: " + std::to_string(ping.size()) +
                                    "\r\n\r\n" + ping;
        const auto answer = roundTrip(port(), request);
        const auto response = parseResponse(answer);
        ASSERT_TRUE(response) << answer;
        EXPECT_EQ(response->statusLine, c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden");
    }
}

// A request may come in many small pieces; it is answered once, when the last byte is there.
TEST_F(MCPServerTest, AnswersARequestSentInSeveralSegments) {
    const std::string request = postRequest(kInitialize);
    std::string answer;
    runServing([&] {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        for (std::size_t at = 0; at < request.size(); at += 7) {
            ASSERT_TRUE(client.send(std::string_view(request).substr(at, 7)));
            if (at + 7 < request.size()) {
                // Nothing may come back before the request is whole.
                const auto early = client.readUntilClosed(2ms);
                ASSERT_TRUE(early.bytes.empty());
                ASSERT_FALSE(early.closed);
            }
        }
        answer = client.readUntilClosed().bytes;
    });
    const auto response = parseResponse(answer);
    ASSERT_TRUE(response) << answer;
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
}

struct SilentCase {
    std::string_view name;
    std::string bytes;
};

// Each of these ends with the client finishing its side; the server must close without a word
// and then serve the next connection.
TEST_F(MCPServerTest, ClosesWithoutReplyWhenNoWholeRequestCanCome) {
    const SilentCase cases[] = {
        {"a head that never ends, then half-close", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n"},
        {"a body cut short, then half-close", "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}"},
        {"a one-word request line", "GARBAGE\r\n\r\n"},
        {"a head that is not UTF-8", "POST /mcp\xff HTTP/1.1\r\n\r\n"},
        {"nothing at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient::Received received;
        runServing([&] {
            RawClient client(port());
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(c.bytes));
            client.shutdownWrite();
            received = client.readUntilClosed();
        });
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes, "");
    }
    EXPECT_NE(roundTrip(port(), postRequest(kInitialize)), "");
}

// A negative length must never be used as a body length.
TEST_F(MCPServerTest, ClosesAtOnceOnANegativeContentLength) {
    RawClient::Received received;
    runServing([&] {
        RawClient client(port());
        ASSERT_TRUE(client.send("POST /mcp HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}"));
        received = client.readUntilClosed();  // no half-close: the server must act by itself
    });
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
}

// 24,000,000 buffered bytes still wait for more; one more byte closes the connection. A whole
// request of exactly 24,000,000 bytes is answered.
TEST_F(MCPServerTest, HoldsToTheSizeLimitToTheByte) {
    constexpr std::size_t kLimit = 24'000'000;
    const std::string head = "POST /mcp HTTP/1.1\r\nContent-Length: 30000000\r\n\r\n";
    const std::string filler(kLimit - head.size(), 'x');
    runServing([&] {
        RawClient client(port());
        ASSERT_TRUE(client.send(head));
        ASSERT_TRUE(client.send(filler));
        auto waiting = client.readUntilClosed(300ms);
        EXPECT_FALSE(waiting.closed);
        ASSERT_TRUE(client.send("x"));
        auto closed = client.readUntilClosed();
        EXPECT_TRUE(closed.closed);
        EXPECT_EQ(closed.bytes, "");
    });

    const std::string prefix = R"({"id":1,"method":"ping","params":{"pad":")";
    const std::string suffix = R"("}})";
    std::string request = postRequest(prefix + suffix);
    const std::size_t bodySize = kLimit - (request.size() - prefix.size() - suffix.size()) + 2;
    // Content-Length grows by digits as the body grows; settle the padding so the whole request
    // is exactly the limit.
    std::string body;
    for (std::size_t pad = bodySize - prefix.size() - suffix.size() - 8;; ++pad) {
        body = prefix + std::string(pad, 'p') + suffix;
        request = postRequest(body);
        if (request.size() >= kLimit)
            break;
    }
    ASSERT_EQ(request.size(), kLimit);
    // Parsing 24 MB of JSON under the sanitizers takes a while.
    const auto response = parseResponse(roundTrip(port(), request, 60s));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
}

// Bytes sent after a complete request are not read as another request, and they must not turn
// the close into a reset that loses the reply.
TEST_F(MCPServerTest, OneRequestPerConnectionAndTheReplySurvivesExtraBytes) {
    const std::string twice =
        postRequest(R"({"id":1,"method":"ping"})") + std::string(200'000, 'z');
    const auto answer = roundTrip(port(), twice);
    const auto response = parseResponse(answer);
    ASSERT_TRUE(response) << answer.size();
    EXPECT_EQ(response->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// A client that sends its request and then half-closes its side still gets the reply.
TEST_F(MCPServerTest, AnswersAClientThatHalfClosesAfterItsRequest) {
    std::string answer;
    runServing([&] {
        RawClient client(port());
        ASSERT_TRUE(client.send(postRequest(R"({"id":1,"method":"ping"})")));
        client.shutdownWrite();
        answer = client.readUntilClosed().bytes;
    });
    const auto response = parseResponse(answer);
    ASSERT_TRUE(response) << answer;
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
}

// A client that asks for "100 Continue" gets it once the head is accepted, and only then sends
// its body, of a declared length or in chunks.
TEST_F(MCPServerTest, SaysContinueToAClientThatWaitsBeforeItsBody) {
    const std::string ping = R"({"id":1,"method":"ping"})";
    const struct {
        const char* name;
        std::string head;
        std::string body;
    } cases[] = {
        {"a declared length",
         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: "
         "100-Continue\r\nContent-Length: 24\r\n\r\n",
         ping},
        {"chunks",
         "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nExpect: "
         "100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
         "18\r\n" + ping + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runServing([&] {
            RawClient client(port());
            ASSERT_TRUE(client.send(c.head));
            const auto interim = client.read(25);
            EXPECT_EQ(interim.bytes, "HTTP/1.1 100 Continue\r\n\r\n");
            ASSERT_TRUE(client.send(c.body));
            const auto response = parseResponse(client.readUntilClosed().bytes);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(response->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
        });
    }
}

// A chunked request counts what it sends, framing included, toward the size limit: a request of
// exactly the limit is answered, and one that goes a byte beyond it is closed without reply
// even though its decoded body is small.
TEST_F(MCPServerTest, CountsTheChunkFramingTowardTheSizeLimit) {
    constexpr std::size_t kLimit = 2000;
    MCPServerLimits limits;
    limits.maxRequestBytes = kLimit;
    startServer(limits);
    // Chunks of one space (JSON whitespace) before the ping, padded with leading zeros on the
    // last size line to exactly `total` bytes.
    auto request = [](std::size_t total) {
        const std::string head =
            "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\n\r\n";
        const std::string last = "18\r\n{\"id\":1,\"method\":\"ping\"}\r\n0\r\n\r\n";
        const std::size_t spaces = (total - head.size() - last.size()) / 6;
        const std::size_t zeros = total - head.size() - last.size() - 6 * spaces;
        std::string r = head;
        for (std::size_t i = 0; i < spaces; ++i)
            r += "1\r\n \r\n";
        return r + std::string(zeros, '0') + last;
    };
    const std::string exact = request(kLimit);
    ASSERT_EQ(exact.size(), kLimit);
    const auto answer = parseResponse(roundTrip(port(), exact));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");

    const std::string over = request(kLimit + 1);
    runServing([&] {
        RawClient client(port());
        ASSERT_TRUE(client.send(std::string_view(over).substr(0, kLimit)));
        EXPECT_FALSE(client.readUntilClosed(300ms).closed);
        ASSERT_TRUE(client.send(std::string_view(over).substr(kLimit)));
        const auto closed = client.readUntilClosed();
        EXPECT_TRUE(closed.closed);
        EXPECT_EQ(closed.bytes, "");
    });
}

// The HTTP clients people use, as they come: curl (which asks for "100 Continue" before a body
// over 1 MiB and sends a body from a pipe in chunks), Node's fetch with a streamed body (always
// chunked), Python's http.client waiting for "100 Continue" like a careful client.
class MCPServerClientsTest : public MCPServerTest {
  protected:
    struct Run {
        int exitCode = -1;
        std::string out;
        std::string err;
    };

    Run run(const char* name, const std::vector<std::string>& args, const std::string& input = {}) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (program.isEmpty()) {
            ADD_FAILURE() << name << " is missing (scripts/install-deps.sh installs it)";
            return {};
        }
        QStringList arguments;
        for (const auto& arg : args)
            arguments << QString::fromStdString(arg);
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForStarted()) {
            ADD_FAILURE() << name << " did not start";
            return {};
        }
        process.write(QByteArray::fromStdString(input));
        process.closeWriteChannel();
        if (!waitFor([&] { return process.state() == QProcess::NotRunning; }, 120s)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << name << " did not finish";
        }
        Run result;
        if (process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mcp"; }

    static std::string paddedPing(std::size_t pad) {
        return R"({"id":1,"method":"ping","params":{"pad":")" + std::string(pad, 'p') + R"("}})";
    }
    static constexpr std::string_view kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
};

TEST_F(MCPServerClientsTest, CurlWithABodyOfTwoMegabytesAndItsDefaultHeaders) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("body.json"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(paddedPing(2'000'000)));
    out.close();
    const auto r =
        run("curl", {"-sS", "-v", "--noproxy", "*", "-H", "Content-Type: application/json",
                     "--data-binary", "@" + file.toStdString(), url()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kPong);
    // curl asked and was told to go on, then got the answer.
    EXPECT_NE(r.err.find("> Expect: 100-continue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< HTTP/1.1 200 OK"), std::string::npos) << r.err;
}

TEST_F(MCPServerClientsTest, CurlSendingChunksFromAPipe) {
    const std::string body =
        R"({"id":1,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Water plants"},"pad":")" +
        std::string(300'000, 'p') + R"("}})";
    const auto r = run("curl",
                       {"-sS", "-v", "--noproxy", "*", "-H", "Content-Type: application/json", "-H",
                        "Transfer-Encoding: chunked", "--data-binary", "@-", url()},
                       body);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("> Transfer-Encoding: chunked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< HTTP/1.1 200 OK"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(R"(Added \"Water plants\".)"), std::string::npos) << r.out;
    EXPECT_EQ(m_tasks->titles, std::vector<std::string>{"Water plants"});
}

TEST_F(MCPServerClientsTest, NodeFetchWithAStreamedBody) {
    // The body goes out in pieces as the stream yields them, each its own chunk.
    const char* script = R"JS(
const [url, body] = process.argv.slice(1);
const bytes = new TextEncoder().encode(body);
let at = 0;
const stream = new ReadableStream({
  async pull(controller) {
    if (at >= bytes.length) { controller.close(); return; }
    const size = Math.min(7 + at, bytes.length - at);
    controller.enqueue(bytes.slice(at, at + size));
    at += size;
    await new Promise((resolve) => setTimeout(resolve, 5));
  },
});
fetch(url, { method: 'POST', body: stream, duplex: 'half',
             headers: { 'content-type': 'application/json' } })
  .then(async (r) => { console.log(r.status); console.log(await r.text()); })
  .catch((e) => { console.error(e); process.exit(1); });
)JS";
    const std::string body =
        R"({"id":1,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Feed the cat"}}})";
    const auto r = run("node", {"-e", script, url(), body});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), "200\n") << r.out;
    EXPECT_NE(r.out.find(R"(Added \"Feed the cat\".)"), std::string::npos) << r.out;
    EXPECT_EQ(m_tasks->titles, std::vector<std::string>{"Feed the cat"});
}

TEST_F(MCPServerClientsTest, PythonHttpClientWaitingForContinue) {
    // Sends the head, waits for the server's first line and sends the body only after
    // "100 Continue"; http.client then reads the final answer, skipping the interim one.
    const char* script = R"PY(
import http.client, socket, sys, time
port, path, body = int(sys.argv[1]), sys.argv[2], sys.stdin.buffer.read()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
c.putrequest("POST", path)
c.putheader("Content-Type", "application/json")
c.putheader("Content-Length", str(len(body)))
c.putheader("Expect", "100-continue")
c.endheaders()
first = b""
while b"\r\n" not in first:
    first = c.sock.recv(1024, socket.MSG_PEEK)
    if not first:
        sys.exit("closed")
    time.sleep(0.01)
line = first.split(b"\r\n")[0].decode()
if line.startswith("HTTP/1.1 100 "):
    c.send(body)
r = c.getresponse()
print(line)
print(r.status)
print(r.read().decode())
)PY";
    const std::string body = paddedPing(1'500'000);
    const auto served = run("python3", {"-c", script, std::to_string(port()), "/mcp"}, body);
    EXPECT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(served.out, "HTTP/1.1 100 Continue\n200\n" + std::string(kPong) + "\n");

    // Refused from its head: the final answer comes at once and the body is never sent.
    const auto refused = run("python3", {"-c", script, std::to_string(port()), "/other"}, body);
    EXPECT_EQ(refused.exitCode, 0) << refused.err;
    EXPECT_EQ(refused.out, "HTTP/1.1 404 Not Found\n404\n\n");
}

TEST_F(MCPServerTest, ReportsATakenPortAndNeverMovesToAnother) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), 0));
    auto created = MCPServer::create(squatter.serverPort(), {});
    ASSERT_FALSE(created);
    EXPECT_FALSE(created.error().isEmpty());
}

// After connections closed by the server (TIME_WAIT on its side) the same port binds again.
TEST_F(MCPServerTest, RebindsItsPortRightAfterBeingDestroyed) {
    const quint16 used = port();
    ASSERT_NE(roundTrip(used, postRequest(kInitialize)), "");
    m_server.reset();
    auto again = MCPServer::create(used, {});
    ASSERT_TRUE(again) << again.error().toStdString();
    EXPECT_EQ((*again)->port(), used);
}

// The three limits below mend what stalled clients did to the endpoint: 1,000 of them used up
// the process's descriptors (the listener then spun on failing accepts and served nobody), and
// 50 of them holding 20 MB each made the server hold a gigabyte.

TEST_F(MCPServerTest, MakesRoomForANewConnectionAtTheCap) {
    MCPServerLimits limits;
    limits.maxConnections = 4;
    startServer(limits);
    runServing([&] {
        std::vector<std::unique_ptr<RawClient>> stalled;
        for (int i = 0; i < 4; ++i) {
            stalled.push_back(std::make_unique<RawClient>(port()));
            ASSERT_TRUE(stalled.back()->send("POST /mcp HTTP/1.1\r\nContent-Le"));
            std::this_thread::sleep_for(20ms);  // so that the first is clearly the oldest
        }
        RawClient fresh(port());
        ASSERT_TRUE(fresh.send(postRequest(R"({"id":1,"method":"ping"})")));
        const auto answer = fresh.readUntilClosed();
        EXPECT_EQ(parseResponse(answer.bytes).value_or(testing::HttpResponse{}).statusLine,
                  "HTTP/1.1 200 OK");
        EXPECT_TRUE(stalled[0]->readUntilClosed(2s).closed);
        for (int i = 1; i < 4; ++i)
            EXPECT_FALSE(stalled[i]->readUntilClosed(20ms).closed);
    });
}

TEST_F(MCPServerTest, ClosesConnectionsThatStallBeforeTheirRequestIsWhole) {
    MCPServerLimits limits;
    limits.idleTimeout = 300ms;
    startServer(limits);
    runServing([&] {
        RawClient stalled(port());
        ASSERT_TRUE(stalled.send("POST /mcp HTTP/1.1\r\n"));
        // A slow client that keeps sending is not idle.
        RawClient slow(port());
        const std::string request = postRequest(R"({"id":1,"method":"ping"})");
        for (std::size_t at = 0; at < request.size(); at += 8) {
            ASSERT_TRUE(slow.send(std::string_view(request).substr(at, 8)));
            std::this_thread::sleep_for(50ms);
        }
        const auto answer = slow.readUntilClosed();
        EXPECT_NE(answer.bytes.find("200 OK"), std::string::npos);
        const auto dropped = stalled.readUntilClosed();
        EXPECT_TRUE(dropped.closed);
        EXPECT_EQ(dropped.bytes, "");
    });
}

TEST_F(MCPServerTest, CapsTheBytesHeldAcrossUnfinishedRequests) {
    MCPServerLimits limits;
    limits.maxBufferedBytes = 1'000'000;
    startServer(limits);
    const std::string body =
        R"({"id":1,"method":"ping","params":{"pad":")" + std::string(800'000, 'p') + R"("}})";
    const std::string request = postRequest(body);
    const std::size_t firstPart = 700'000;
    runServing([&] {
        RawClient first(port());
        ASSERT_TRUE(first.send(std::string_view(request).substr(0, firstPart)));
        ASSERT_FALSE(first.readUntilClosed(200ms).closed);
        RawClient second(port());
        second.send(std::string_view(request).substr(0, firstPart));  // may fail half-way
        EXPECT_TRUE(second.readUntilClosed().closed);
        // The first goes on and is answered; small requests pass meanwhile.
        RawClient small(port());
        ASSERT_TRUE(small.send(postRequest(R"({"id":2,"method":"ping"})")));
        EXPECT_NE(small.readUntilClosed().bytes.find("200 OK"), std::string::npos);
        ASSERT_TRUE(first.send(std::string_view(request).substr(firstPart)));
        EXPECT_NE(first.readUntilClosed().bytes.find("200 OK"), std::string::npos);
    });
}

// A request handed to the main thread counts by what its parsed form may take until it is
// answered, so that requests waiting there cannot pile up beyond the cap.
TEST_F(MCPServerTest, CountsARequestBeingAnsweredTowardTheCap) {
    MCPServerLimits limits;
    limits.maxBufferedBytes = 1'000'000;
    startServer(limits);
    // About 4,000 values: some 830 kB of parsed form for 8 kB of body.
    std::string pad = "0";
    for (int i = 0; i < 4000; ++i)
        pad += ",0";
    const std::string call =
        R"({"id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{},"pad":[)" +
        pad + "]}}";
    const std::string big = postRequest(R"({"id":2,"method":"ping","params":{"pad":")" +
                                        std::string(400'000, 'p') + R"("}})");
    const std::string_view part = std::string_view(big).substr(0, 300'000);
    bool otherClosed = false;
    m_duringCall = [&] {
        RawClient other(port());
        other.send(part);  // may fail half-way
        otherClosed = other.readUntilClosed().closed;
    };
    std::string answer;
    runServing([&] { answer = roundTrip(port(), postRequest(call)); });
    EXPECT_NE(answer.find("200 OK"), std::string::npos);
    EXPECT_TRUE(otherClosed);
    // Answered, the request no longer counts.
    m_duringCall = nullptr;
    runServing([&] {
        RawClient later(port());
        ASSERT_TRUE(later.send(part));
        ASSERT_FALSE(later.readUntilClosed(200ms).closed);
        ASSERT_TRUE(later.send(std::string_view(big).substr(part.size())));
        EXPECT_NE(later.readUntilClosed().bytes.find("200 OK"), std::string::npos);
    });
}

// A head beyond its bounds is answered 431 before any of it is stored, and the connection is
// closed soon after even while the client goes on sending a byte at a time.
TEST_F(MCPServerTest, RefusesAnOversizedHeadAndClosesWhileTheClientTrickles) {
    std::string manyLines = "POST /mcp HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i)
        manyLines += "X-" + std::to_string(i) + ": 1\r\n";
    const SilentCase cases[] = {
        {"101 lines and more", manyLines},
        {"one line of 70 kB", "POST /mcp HTTP/1.1\r\nX-Pad: " + std::string(70'000, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient::Received received;
        bool sendFailed = false;
        runServing([&] {
            RawClient client(port());
            ASSERT_TRUE(client.send(c.bytes));
            // The reply ends with the server's half-close; the connection is gone once a byte
            // sent no longer goes through.
            QDeadlineTimer deadline(30s);
            while (!sendFailed && !deadline.hasExpired()) {
                sendFailed = !client.send("x");
                if (received.closed) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                auto more = client.readUntilClosed(20ms);
                received.bytes += more.bytes;
                received.closed = more.closed;
            }
        });
        EXPECT_TRUE(sendFailed);
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
            << received.bytes;
    }
    // A head of 100 lines is served.
    std::string extra;
    for (int i = 0; i < 96; ++i)
        extra += "X-" + std::to_string(i) + ": 1\r\n";
    const auto answer = roundTrip(port(), postRequest(kInitialize, extra));
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

// A body that holds more values than any request may is answered with the parse error as soon
// as its values are counted, without the rest of it being read; a refused head keeps its own
// answer.
TEST_F(MCPServerTest, AnswersABodyOfTooManyValuesAtOnce) {
    std::string values = R"({"id":1,"method":"ping","params":{"pad":[0)";
    while (values.size() < 2 * kMaxBodyValues + 100)
        values += ",0";
    const auto head = [](std::string_view path, std::string_view framing) {
        return "POST " + std::string(path) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
               std::string(framing) + "\r\n";
    };
    std::ostringstream size;
    size << std::hex << values.size();
    const struct {
        const char* name;
        std::string bytes;  // never the whole body
        std::string_view status;
        std::string_view body;
    } cases[] = {
        {"a declared length", head("/mcp", "Content-Length: 20000000\r\n") + values,
         "HTTP/1.1 400 Bad Request",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"chunks", head("/mcp", "Transfer-Encoding: chunked\r\n") + size.str() + "\r\n" + values,
         "HTTP/1.1 400 Bad Request",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"another path", head("/other", "Content-Length: 20000000\r\n") + values,
         "HTTP/1.1 404 Not Found", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer;
        runServing([&] {
            RawClient client(port());
            ASSERT_TRUE(client.send(c.bytes));
            answer = client.readUntilClosed().bytes;
        });
        const auto response = parseResponse(answer);
        ASSERT_TRUE(response) << answer;
        EXPECT_EQ(response->statusLine, c.status);
        EXPECT_EQ(response->body, c.body);
    }
    EXPECT_NE(roundTrip(port(), postRequest(kInitialize)).find("200 OK"), std::string::npos);
}

// An endpoint run by an ordinary user serves that user's clients and root's.
TEST(MCPServerProcess, ServesItsOwnUserAndRoot) {
    const auto other = testing::otherUser();
    if (!other)
        GTEST_SKIP() << other.error();
    const QString serverPath =
        QCoreApplication::applicationDirPath() + QStringLiteral("/mcp_test_server");
    QProcess server;
    testing::startAs(server, *other, serverPath, {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(server.waitForStarted());
    QByteArray out;
    while (!out.contains('\n') && server.waitForReadyRead(10000))
        out += server.readAll();
    if (!out.startsWith("Listening on 127.0.0.1:"))
        GTEST_SKIP() << "the other account cannot run " << serverPath.toStdString() << ": "
                     << server.readAllStandardError().toStdString();
    const QByteArray line = out.left(out.indexOf('\n'));
    const auto port = static_cast<quint16>(line.mid(line.lastIndexOf(':') + 1).toUInt());

    const auto asRoot = parseResponse(roundTrip(port, postRequest(kInitialize)));
    ASSERT_TRUE(asRoot);
    EXPECT_EQ(asRoot->statusLine, "HTTP/1.1 200 OK");
    const auto [printed, status] = curlAs(*other, port);
    EXPECT_EQ(status, 0);
    EXPECT_NE(printed.find(R"(Added \"from a neighbour\".)"), std::string::npos) << printed;
    server.kill();
    server.waitForFinished();
}

// The same in a real process with a small open-file limit, where the cap comes from the limit.
TEST(MCPServerProcess, KeepsServingWhenStalledClientsOutnumberItsDescriptors) {
    // mcp_test_server is built beside this test.
    const QString serverPath =
        QCoreApplication::applicationDirPath() + QStringLiteral("/mcp_test_server");
    QProcess server;
    server.setChildProcessModifier([] {
        const rlimit files{200, 200};
        ::setrlimit(RLIMIT_NOFILE, &files);
    });
    server.start(serverPath, {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(server.waitForStarted());
    QByteArray out;
    while (!out.contains('\n') && server.waitForReadyRead(10000))
        out += server.readAll();
    const QByteArray line = out.left(out.indexOf('\n'));
    ASSERT_TRUE(line.startsWith("Listening on 127.0.0.1:")) << line.toStdString();
    const auto port = static_cast<unsigned short>(line.mid(line.lastIndexOf(':') + 1).toUInt());

    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 300; ++i) {
        auto client = std::make_unique<RawClient>(port);
        if (client->connected() && client->send("POST /mcp HTTP/1.1\r\n"))
            stalled.push_back(std::move(client));
    }
    std::string answer;
    const int status = [&] {
        RawClient probe(port);
        if (!probe.send(postRequest(R"({"id":1,"method":"ping"})")))
            return 0;
        answer = probe.readUntilClosed(10s).bytes;
        return answer.find("HTTP/1.1 200 OK") == 0 ? 200 : 0;
    }();
    EXPECT_EQ(status, 200) << answer;
    server.kill();
    server.waitForFinished();
}

}  // namespace
}  // namespace velmora
