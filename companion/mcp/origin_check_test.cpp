#include "companion/mcp/origin_check.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velmora {
namespace {

struct OriginCase {
    std::string_view origin;
    bool allowed;
};

constexpr OriginCase kOriginCases[] = {
    {"http://localhost:5173", true},
    {"http://127.0.0.1:7878", true},
    {"https://localhost", true},
    {"http://[::1]:3000", true},
    {"http://localhost", true},
    {"http://evil.example", false},
    {"http://localhost.evil.example", false},
    {"http://127.0.0.1.evil.example", false},
    {"http://localhost@evil.example", false},  // user info, the host is evil.example
    {"http://127.0.0.2", false},
    {"http://[::2]", false},
    {"http://[::1", false},
    {"http://localhost:port", false},
    {"null", false},
    {"", false},
    {"localhost", false},
    {"localhost:3000", false},  // a scheme "localhost" and no host
    {"http://", false},
    {"http://local host", false},
};

TEST(OriginCheck, AllowsOnlyLoopbackHosts) {
    for (const auto& c : kOriginCases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(isLoopbackOrigin(c.origin), c.allowed);
    }
}

// What a browser sends without a preflight (text/plain, a form, a typeless body) must never
// pass; JSON passes with any parameters, in any letter case.
TEST(OriginCheck, TakesOnlyJsonAsTheContentType) {
    const struct {
        std::string_view value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON;charset=UTF-8", true},
        {" application/json ;", true},
        {"text/plain", false},
        {"text/plain; charset=application/json", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data; boundary=x", false},
        {"application/json-seq", false},
        {"application/jsonx", false},
        {"application/json, text/plain", false},
        {"application /json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isJsonContentType(c.value), c.json);
    }
}

}  // namespace
}  // namespace velmora
