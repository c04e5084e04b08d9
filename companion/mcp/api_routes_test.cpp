/*
 * Runs a table of request heads through matchAPIRoute and checks the match each one gives. No
 * server, socket or board is involved: a method and a path go in, and a kind comes out with a
 * route, a name or Allow list, and whether a body is to follow. The rows pair near misses, such as
 * an encoded slash against a plain one, so a change to the matching shows up as one named row.
 */
#include "companion/mcp/api_routes.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// What the head alone decides for the API's paths: the route, the decoded name, the methods a
// path takes, and paths that are not the API's at all.
TEST(APIRoutes, TheHeadDecidesTheRouteTheNameAndTheMethods) {
    using Kind = APIMatch::Kind;
    struct Case {
        const char* method;
        const char* path;
        Kind kind;
        // Compared only in Found and MethodNotAllowed rows; the Board in the other rows is filler.
        APIRoute route;
        // The Allow list in MethodNotAllowed rows, the decoded name in the others, and empty when
        // nothing was found.
        const char* nameOrAllow;
        bool takesBody;
    };
    // Names are decoded exactly once: a%252F gives a%2F, not a/b or a/. An encoded slash stays
    // inside one name, while a plain one makes another segment and so NotFound. An empty name is
    // still Found, which leaves its refusal to the handler.
    const Case cases[] = {
        {"POST", "/api/notify", Kind::Found, APIRoute::Notify, "", true},
        {"GET", "/api/notify", Kind::MethodNotAllowed, APIRoute::Notify, "POST", false},
        {"DELETE", "/api/notify/build", Kind::Found, APIRoute::Notice, "build", false},
        {"DELETE", "/api/notify/a%2Fb", Kind::Found, APIRoute::Notice, "a/b", false},
        {"DELETE", "/api/notify/a%2fb%41", Kind::Found, APIRoute::Notice, "a/bA", false},
        {"DELETE", "/api/notify/a%252F", Kind::Found, APIRoute::Notice, "a%2F", false},
        {"DELETE", "/api/notify/", Kind::Found, APIRoute::Notice, "", false},
        {"PUT", "/api/notify/build", Kind::MethodNotAllowed, APIRoute::Notice, "DELETE", false},
        {"PUT", "/api/cards/inbox", Kind::Found, APIRoute::Card, "inbox", true},
        {"DELETE", "/api/cards/inbox", Kind::Found, APIRoute::Card, "inbox", false},
        {"GET", "/api/cards/inbox", Kind::MethodNotAllowed, APIRoute::Card, "PUT, DELETE", false},
        {"GET", "/api/board", Kind::Found, APIRoute::Board, "", false},
        {"HEAD", "/api/board", Kind::MethodNotAllowed, APIRoute::Board, "GET", false},
        {"DELETE", "/api/cards/a/b", Kind::NotFound, APIRoute::Board, "", false},
        {"DELETE", "/api/cards/a%2", Kind::BadPath, APIRoute::Board, "", false},
        {"DELETE", "/api/cards/%zz", Kind::BadPath, APIRoute::Board, "", false},
        {"DELETE", "/api/cards/..", Kind::BadPath, APIRoute::Board, "", false},
        {"PUT", "/api/cards/%2E", Kind::BadPath, APIRoute::Board, "", false},
        {"GET", "/api/cards", Kind::NotFound, APIRoute::Board, "", false},
        {"GET", "/api", Kind::NotFound, APIRoute::Board, "", false},
        {"GET", "/api/Board", Kind::NotFound, APIRoute::Board, "", false},
        {"post", "/api/notify", Kind::MethodNotAllowed, APIRoute::Notify, "POST", false},
        {"POST", "/mcp", Kind::NotAPI, APIRoute::Board, "", false},
        {"GET", "/apis/board", Kind::NotAPI, APIRoute::Board, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const APIMatch m = matchAPIRoute(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind);
        if (c.kind == Kind::Found || c.kind == Kind::MethodNotAllowed) {
            EXPECT_EQ(m.route, c.route);
        }
        EXPECT_EQ(c.kind == Kind::MethodNotAllowed ? m.allow : m.name, c.nameOrAllow);
        EXPECT_EQ(m.takesBody, c.takesBody);
    }
}

}  // namespace
}  // namespace velmora
