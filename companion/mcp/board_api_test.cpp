// The board's HTTP API on a real endpoint over loopback, with the real keeper behind it: each
// route's success and status, refusals with the field they are about, and the endpoint's own
// rules (content type, Origin, methods) for the new paths, with /mcp served as before.
#include "companion/mcp/board_api.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "companion/core/board_keeper.h"
#include "companion/mcp/mcp_server.h"
#include "companion/mcp/testing/raw_http.h"
#include "companion/mcp/testing/tools_rig.h"
#include "kit/link/testing/link_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using velmora::testing::parseResponse;
using velmora::testing::roundTrip;
using velmora::testing::ToolsRig;

// One parsed response. A response that could not be parsed gives a default Reply, whose empty
// status then fails the caller's comparison too.
struct Reply {
    std::string status;  // "201 Created"
    std::map<std::string, std::string> headers;
    Json body;  // null when empty
};

// Gives each test its own directory, rig and server, so no notice or card carries over from one
// test to the next. Requests go through a real socket, while rig->board lets a test look at the
// same keeper directly and compare it with what the client was told.
class BoardAPITest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig = std::make_unique<ToolsRig>(dir);
        // Port 0 lets the system pick a free port, which request reads back from the server. The
        // tool table belongs to the rig, so the shared_ptr gets a deleter that does nothing; the
        // default one would free a member of the rig.
        auto created = MCPServer::create(
            0, mcpTools(std::shared_ptr<const ToolTable>(&rig->tools, [](const ToolTable*) {})), {},
            boardAPI(rig->board));
        ASSERT_TRUE(created) << created.error().toStdString();
        server = std::move(*created);
        bool listening = false;
        server->setOnStateChange([&](const QString&) { listening = true; });
        server->start();
        // The server reports its state through a callback, so the wait keeps a test from
        // connecting too early.
        ASSERT_TRUE(velmora::testing::waitUntil([&] { return listening; }));
    }

    // One request on a fresh connection; `body` with a JSON content type unless `headers` give
    // their own.
    Reply request(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::string& headers = "Content-Type: application/json\r\n") {
        // `headers` goes in as it is, so each line in it must end with its own CRLF. The Host line
        // is already written here; a caller that passes another one sends two.
        std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
        // A POST or PUT states its length even when the body is empty, as Content-Length: 0. A
        // DELETE or GET without a body sends no length at all.
        if (!body.empty() || method == "POST" || method == "PUT")
            bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        bytes += "\r\n" + body;
        const auto parsed = parseResponse(roundTrip(server->port(), bytes));
        EXPECT_TRUE(parsed) << method << " " << path;
        if (!parsed)
            return {};
        Reply reply;
        // Drops the protocol and its space, so "HTTP/1.1 201 Created" becomes "201 Created".
        reply.status = parsed->statusLine.substr(std::string("HTTP/1.1 ").size());
        reply.headers = parsed->headers;
        if (!parsed->body.empty()) {
            // The last argument turns exceptions off: malformed JSON gives a discarded value,
            // which the next line reports together with the raw body.
            reply.body = Json::parse(parsed->body, nullptr, false);
            EXPECT_FALSE(reply.body.is_discarded()) << parsed->body;
        }
        return reply;
    }
    Reply post(const Json& body) { return request("POST", "/api/notify", body.dump()); }
    // The name is put into the path unencoded, so it suits only names that need no escaping.
    Reply put(const std::string& name, const Json& body) {
        return request("PUT", "/api/cards/" + name, body.dump());
    }

    // Members are destroyed in reverse order: the server first, then the rig whose board its
    // handler borrows, then the directory. Keep this order when adding members.
    QTemporaryDir dir;
    std::unique_ptr<ToolsRig> rig;
    std::unique_ptr<MCPServer> server;
};

// Follows two notices from posting to dismissal: one named by the client and one named by the
// keeper. Each reply is held against the keeper's own state, so a right status with a stale board
// would still fail.
TEST_F(BoardAPITest, NoticesArePostedReplacedAndDismissed) {
    const Reply posted = post({{"name", "ci-main"},
                               {"text", "Build failed on main"},
                               {"icon", "cross"},
                               {"priority", "urgent"}});
    EXPECT_EQ(posted.status, "201 Created");
    EXPECT_EQ(posted.body["name"], "ci-main");
    EXPECT_TRUE(posted.body["message"].get<std::string>().starts_with("Posted notice \"ci-main\""));
    // The reply carries the whole board after the change, equal to what the keeper gives when
    // asked directly.
    EXPECT_EQ(posted.body["board"], rig->board.boardJson());
    EXPECT_EQ(posted.body["board"]["notices"][0]["source"], "http");
    EXPECT_EQ(posted.headers.at("Content-Type"), "application/json");

    // The same name again answers 200 instead of 201, and the count stays at one because the
    // notice is replaced, not added.
    const Reply replaced = post({{"name", "ci-main"}, {"text", "Build fixed"}});
    EXPECT_EQ(replaced.status, "200 OK");
    EXPECT_EQ(replaced.body["board"]["notices"].size(), 1u);
    EXPECT_EQ(replaced.body["board"]["notices"][0]["text"], "Build fixed");

    // Without a name, one is made and given back; unknown fields are said.
    const Reply made = post({{"text", "Tea"}, {"colour", "#00FF00"}});
    EXPECT_EQ(made.status, "201 Created");
    const std::string name = made.body["name"].get<std::string>();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(rig->board.board().notice(name), nullptr);
    EXPECT_EQ(made.body["ignored"], Json({"colour"}));
    EXPECT_NE(made.body["message"].get<std::string>().find("colour"), std::string::npos);

    // The empty last argument leaves out the Content-Type line, which a request without a body
    // does not need.
    const Reply dismissed = request("DELETE", "/api/notify/ci-main", {}, {});
    EXPECT_EQ(dismissed.status, "200 OK");
    // The one left is the notice whose name was made, used again below.
    EXPECT_EQ(dismissed.body["board"]["notices"].size(), 1u);
    // Dismissing twice is not silent: the second call finds no such name and answers 404.
    const Reply again = request("DELETE", "/api/notify/ci-main", {}, {});
    EXPECT_EQ(again.status, "404 Not Found");
    EXPECT_TRUE(again.body["error"].is_string());
    // A percent-encoded name is decoded once, then checked like any name.
    EXPECT_EQ(request("DELETE",
                      "/api/notify/" + name.substr(0, 1) + "%" +
                          [&] {
                              // Writes the name's second character as two hex digits, with the
                              // third byte for the terminator: an 'n' becomes 6E and the path
                              // holds %6E. The name must have at least two characters for this.
                              char hex[3];
                              std::snprintf(hex, sizeof hex, "%02X", name[1]);
                              return std::string(hex);
                          }() +
                          name.substr(2),
                      {}, {})
                  .status,
              "200 OK");
    // An empty board shows that the encoded path reached the very notice whose name was made.
    EXPECT_TRUE(rig->board.board().notices().empty());
}

// Follows two cards through setting, replacing and removal, and checks that a card keeps its place
// in the rotation when it is set again.
TEST_F(BoardAPITest, CardsAreSetReplacedAndRemoved) {
    const Reply set = put("backup", {{"text", "Backup OK"}, {"icon", "disk"}, {"lifetime", 90000}});
    EXPECT_EQ(set.status, "201 Created");
    EXPECT_EQ(set.body["name"], "backup");
    EXPECT_EQ(set.body["board"]["cards"][0]["lifetime"], 90000);
    EXPECT_EQ(set.body["board"]["cards"][0]["source"], "http");
    // A second card is needed before the replacement below: with only one on the board, index 0
    // would prove nothing about keeping the place.
    EXPECT_EQ(put("inbox", {{"text", "Inbox 3"}}).status, "201 Created");
    // The body may repeat the name when it equals the one in the path; a different one is refused,
    // as the refusal cases below show.
    const Reply replaced = put("backup", {{"name", "backup"}, {"text", "Backup 03:00 OK"}});
    EXPECT_EQ(replaced.status, "200 OK");
    EXPECT_EQ(replaced.body["board"]["cards"][0]["text"], "Backup 03:00 OK");  // in place

    const Reply board = request("GET", "/api/board", {}, {});
    EXPECT_EQ(board.status, "200 OK");
    // GET answers the bare board, without the name and message that wrap it after a change.
    EXPECT_EQ(board.body, rig->board.boardJson());
    ASSERT_EQ(board.body["cards"].size(), 2u);
    EXPECT_TRUE(board.body["notices"].is_array());
    EXPECT_TRUE(board.body["cards"][0]["updatedAt"].get<std::string>().ends_with("Z"));

    EXPECT_EQ(request("DELETE", "/api/cards/backup", {}, {}).status, "200 OK");
    EXPECT_EQ(request("DELETE", "/api/cards/backup", {}, {}).status, "404 Not Found");
    // Only inbox is left: the failed second removal took nothing else with it.
    EXPECT_EQ(rig->board.board().cards().size(), 1u);
}

// A bad body is refused whole: 422 naming the field, and nothing changes.
TEST_F(BoardAPITest, RefusalsNameTheirFieldAndChangeNothing) {
    // Several cases below aim at this existing card, so a refused update that was applied in part
    // would show in the final comparison.
    ASSERT_EQ(put("kept", {{"text", "Kept"}}).status, "201 Created");
    const Json before = rig->board.boardJson();
    // Builds "0,1,…,40", which is 41 values and so one more than a chart may hold.
    std::string chart41 = "0";
    for (int i = 1; i < 41; ++i)
        chart41 += "," + std::to_string(i);
    // An empty `field` means the reply must have no "field" key at all, not an empty one.
    struct Case {
        std::string method, path, body;
        std::string status, field;
    };
    // Text that is not JSON answers 400, while JSON of the wrong shape or with a bad value answers
    // 422. Names of 65 characters are one over the limit. a%252Fb decodes once to a%2Fb and is
    // refused for its percent sign. There are two kinds of 404: an unknown record names the field
    // "name", an unknown path names none.
    const Case cases[] = {
        {"POST", "/api/notify", R"({"text":"x","priority":"loud"})", "422 Unprocessable Content",
         "priority"},
        {"POST", "/api/notify", R"({"text":"x","seconds":0})", "422 Unprocessable Content",
         "seconds"},
        {"POST", "/api/notify", R"({"priority":"low"})", "422 Unprocessable Content", "text"},
        {"POST", "/api/notify", R"({"text":"a\u001bb"})", "422 Unprocessable Content", "text"},
        {"POST", "/api/notify", R"({"text":"x","name":")" + std::string(65, 'n') + "\"}",
         "422 Unprocessable Content", "name"},
        {"POST", "/api/notify", R"(["text"])", "422 Unprocessable Content", ""},
        {"POST", "/api/notify", R"({"text": )", "400 Bad Request", ""},
        {"POST", "/api/notify", "", "400 Bad Request", ""},
        {"PUT", "/api/cards/kept", R"({"text":"x","chart":[)" + chart41 + "]}",
         "422 Unprocessable Content", "chart"},
        {"PUT", "/api/cards/kept", R"({"text":"x","lifetime":9})", "422 Unprocessable Content",
         "lifetime"},
        {"PUT", "/api/cards/kept", R"({"text":"x","name":"other"})", "422 Unprocessable Content",
         "name"},
        {"PUT", "/api/cards/a%2Fb", R"({"text":"x"})", "422 Unprocessable Content", "name"},
        {"PUT", "/api/cards/%2E%2E", R"({"text":"x"})", "400 Bad Request", ""},
        {"PUT", "/api/cards/%2e", R"({"text":"x"})", "400 Bad Request", ""},
        {"DELETE", "/api/cards/..", "", "400 Bad Request", ""},
        {"PUT", "/api/cards/a%252Fb", R"({"text":"x"})", "422 Unprocessable Content", "name"},
        {"PUT", "/api/cards/a%00b", R"({"text":"x"})", "422 Unprocessable Content", "name"},
        {"DELETE", "/api/cards/a%2Fb", "", "422 Unprocessable Content", "name"},
        {"DELETE", "/api/notify/" + std::string(65, 'n'), "", "422 Unprocessable Content", "name"},
        {"DELETE", "/api/notify/a%zz", "", "400 Bad Request", ""},
        {"DELETE", "/api/notify/a/b", "", "404 Not Found", ""},
        {"DELETE", "/api/notify/nobody", "", "404 Not Found", "name"},
        {"GET", "/api/cards", "", "404 Not Found", ""},
        {"GET", "/api/nothing", "", "404 Not Found", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const Reply reply = request(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        // Indexing a const Json that is not an object by key throws, so the test ends here
        // instead.
        ASSERT_TRUE(reply.body.is_object());
        EXPECT_TRUE(reply.body["error"].is_string());
        if (c.field.empty()) {
            EXPECT_FALSE(reply.body.contains("field")) << reply.body.dump();
        } else {
            EXPECT_EQ(reply.body["field"], c.field) << reply.body.dump();
        }
    }
    // Compared once, after all the cases, so a difference means that at least one refused request
    // changed the board.
    EXPECT_EQ(rig->board.boardJson(), before);
}

// The endpoint's rules hold for the API as for /mcp: a JSON content type for bodies, loopback
// pages only, methods a route takes, each decided from the head.
TEST_F(BoardAPITest, TheEndpointsRulesHoldForTheAPI) {
    const std::string body = R"({"text":"From a page"})";
    // The empty string sends no Content-Type line at all. Plain text and form data are types a web
    // page can send to another origin without a preflight, so accepting them would let such a page
    // post. A repeated header is refused even though both values are right.
    for (const std::string& type :
         {std::string(), std::string("Content-Type: text/plain\r\n"),
          std::string("Content-Type: application/x-www-form-urlencoded\r\n"),
          std::string("Content-Type: application/json\r\nContent-Type: application/json\r\n")}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(request("POST", "/api/notify", body, type).status, "415 Unsupported Media Type");
        EXPECT_EQ(request("PUT", "/api/cards/page", body, type).status,
                  "415 Unsupported Media Type");
    }
    // A parameter after the media type does not matter: the charset is accepted.
    EXPECT_EQ(
        request("POST", "/api/notify", body, "Content-Type: application/json; charset=utf-8\r\n")
            .status,
        "201 Created");
    // "null" is what browsers send for a page with an opaque origin, such as a sandboxed frame.
    // The last one only begins like a loopback address, so it catches a check that compares
    // prefixes instead of whole hosts.
    for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1.evil.example"}) {
        SCOPED_TRACE(origin);
        const Reply refused =
            request("POST", "/api/notify", body,
                    "Content-Type: application/json\r\nOrigin: " + std::string(origin) + "\r\n");
        EXPECT_EQ(refused.status, "403 Forbidden");
        // This refusal has no JSON body, unlike those of the API's own handler.
        EXPECT_TRUE(refused.body.is_null());
        // Reading the board is refused as well, not only changing it.
        EXPECT_EQ(
            request("GET", "/api/board", {}, "Origin: " + std::string(origin) + "\r\n").status,
            "403 Forbidden");
    }
    // request has already written a loopback Host line, so this head carries two, and the foreign
    // one is enough to have it refused.
    EXPECT_EQ(request("GET", "/api/board", {}, "Host: board.example\r\n").status, "403 Forbidden");
    // A loopback page is accepted on a port of its own; it need not be served from the endpoint's
    // port.
    EXPECT_EQ(request("POST", "/api/notify", body,
                      "Content-Type: application/json\r\nOrigin: http://localhost:3000\r\n")
                  .status,
              "201 Created");

    struct Method {
        const char* method;
        const char* path;
        const char* allow;
    };
    // OPTIONS is refused like any method the route does not take, so a browser's preflight gets no
    // approval here.
    for (const Method& m :
         {Method{"GET", "/api/notify", "POST"}, Method{"OPTIONS", "/api/notify", "POST"},
          Method{"POST", "/api/notify/x", "DELETE"}, Method{"GET", "/api/cards/x", "PUT, DELETE"},
          Method{"POST", "/api/cards/x", "PUT, DELETE"}, Method{"DELETE", "/api/board", "GET"}}) {
        SCOPED_TRACE(std::string(m.method) + " " + m.path);
        const Reply refused = request(m.method, m.path);
        EXPECT_EQ(refused.status, "405 Method Not Allowed");
        EXPECT_EQ(refused.headers.at("Allow"), m.allow);
    }
    // /mcp is served as before, and reaches the same board.
    const Reply listed = request(
        "POST", "/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_board","arguments":{}}})");
    EXPECT_EQ(listed.status, "200 OK");
    // The tool's structured result equals the keeper's JSON, which ties /mcp and the API to one
    // board.
    EXPECT_EQ(listed.body["result"]["structuredContent"], rig->board.boardJson());
    EXPECT_EQ(request("GET", "/mcp").headers.at("Allow"), "POST");
    EXPECT_EQ(request("GET", "/other").status, "404 Not Found");
}

}  // namespace
}  // namespace velmora
