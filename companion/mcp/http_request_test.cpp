#include "companion/mcp/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora {
namespace {

struct ParseCase {
    std::string_view name;
    std::string_view buffer;
    bool complete;
    std::string_view method = {};
    std::string_view path = {};
    std::string_view body = {};
};

constexpr ParseCase kParseCases[] = {
    {"post with a body", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true, "POST", "/mcp",
     "{}"},
    {"no blank line yet", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n", false},
    {"body not all there", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", false},
    {"bytes beyond the body are ignored", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /",
     true, "POST", "/mcp", "{}"},
    {"no Content-Length means no body", "GET /mcp HTTP/1.1\r\n\r\nxyz", true, "GET", "/mcp", ""},
    {"header names in any case, spaces around the length",
     "POST /mcp HTTP/1.1\r\ncOnTeNt-LeNgTh: \t 17 \t\r\n\r\n{\"id\":1,\"x\":true}", true, "POST",
     "/mcp", "{\"id\":1,\"x\":true}"},
    {"a plus sign is allowed", "POST /mcp HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", true, "POST",
     "/mcp", "{}"},
    {"a length that is not a number counts as 0",
     "POST /mcp HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}", true, "POST", "/mcp", ""},
    {"a length beyond 64 bits counts as 0",
     "POST /mcp HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", true, "POST", "/mcp",
     ""},
    {"a negative length never completes", "POST /mcp HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}",
     false},
    {"a later duplicate header wins",
     "POST /mcp HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\n{}", true, "POST", "/mcp",
     "{}"},
    {"the query is cut off", "POST /mcp?x=1 HTTP/1.1\r\n\r\n", true, "POST", "/mcp"},
    {"the first non-empty piece at ? is the path", "POST ??a?b HTTP/1.1\r\n\r\n", true, "POST",
     "a"},
    {"runs of spaces in the request line", "POST   /mcp    HTTP/1.1\r\n\r\n", true, "POST", "/mcp"},
    {"the method keeps its case", "post /mcp HTTP/1.1\r\n\r\n", true, "post", "/mcp"},
    {"no version token is needed", "POST /mcp\r\n\r\n", true, "POST", "/mcp"},
    {"a one-word request line does not parse", "POST\r\nContent-Length: 0\r\n\r\n", false},
    {"a head that is not UTF-8 does not parse", "POST /m\xff HTTP/1.1\r\n\r\n", false},
    {"an overlong UTF-8 form is not UTF-8", "POST /\xc0\xaf HTTP/1.1\r\n\r\n", false},
    {"UTF-8 in the head is fine", "POST /caf\xc3\xa9 HTTP/1.1\r\n\r\n", true, "POST",
     "/caf\xc3\xa9"},
    {"the body need not be UTF-8", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\n\xff\r\n\r\n",
     true, "POST", "/mcp", "\xff\r\n\r\n"},
    {"lines without a colon are skipped",
     "POST /mcp HTTP/1.1\r\ngarbage line\r\nContent-Length: 1\r\n\r\nA", true, "POST", "/mcp", "A"},
    {"an empty buffer", "", false},
    {"a chunked body is decoded",
     "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1;x\r\n}\r\n0\r\n\r\nGET",
     true, "POST", "/mcp", "{}"},
    {"a chunked body without its end",
     "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", false},
    {"malformed chunks", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
    {"chunked and a length",
     "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", false},
};

TEST(HTTPRequest, ParsesEachCase) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.name);
        const auto request = HTTPRequest::parse(c.buffer);
        ASSERT_EQ(request.has_value(), c.complete);
        if (!request)
            continue;
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->path, c.path);
        EXPECT_EQ(request->body, c.body);
    }
}

TEST(HTTPRequest, TrimsAndLowerCasesHeaderNamesAndTrimsValues) {
    const auto request = HTTPRequest::parse(
        "POST /mcp HTTP/1.1\r\n \tOrigin\t : \t http://localhost:3000 "
        "\r\nX-A:b:c\r\nEmpty:\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers, (std::map<std::string, std::string>{
                                    {"origin", "http://localhost:3000"},
                                    {"x-a", "b:c"},
                                    {"empty", ""},
                                }));
}

// The endpoint closes a connection whose head announces a negative length; it must see the
// sign, which HTTPRequest::parse alone cannot show.
TEST(HTTPRequest, HeadShowsANegativeLengthAndWhereTheBodyStarts) {
    const std::string_view buffer = "POST /mcp HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc";
    const auto head = HTTPHead::parse(buffer);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->contentLength, -5);
    EXPECT_EQ(buffer.substr(head->bodyOffset), "abc");
}

// Where the body ends follows from Transfer-Encoding and Content-Length; anything that leaves
// room for two readings of it is refused.
TEST(HTTPRequest, ReadsTheBodyFramingFromTheHead) {
    const struct {
        const char* name;
        std::string_view headers;
        BodyFraming framing;
    } cases[] = {
        {"a length", "Content-Length: 2\r\n", BodyFraming::Length},
        {"neither", "", BodyFraming::Length},
        {"chunked", "Transfer-Encoding: chunked\r\n", BodyFraming::Chunked},
        {"chunked in capitals, empty list elements", "transfer-encoding: , CHUNKED ,\r\n",
         BodyFraming::Chunked},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n",
         BodyFraming::Invalid},
        {"a length with chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
         BodyFraming::Invalid},
        {"Transfer-Encoding twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         BodyFraming::Invalid},
        {"an empty coding", "Transfer-Encoding: \r\n", BodyFraming::Invalid},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", BodyFraming::Invalid},
        {"no chunked at all", "Transfer-Encoding: gzip\r\n", BodyFraming::Invalid},
        {"identity", "Transfer-Encoding: identity\r\n", BodyFraming::Invalid},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", BodyFraming::Invalid},
        {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", BodyFraming::Invalid},
        {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n",
         BodyFraming::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string buffer = "POST /mcp HTTP/1.1\r\n" + std::string(c.headers) + "\r\n";
        const auto head = HTTPHead::parse(buffer);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->framing, c.framing);
    }
}

// A head is bounded by its bytes before the blank line and by its lines, both decided before
// any header is stored, and the same whether it arrives at once or a byte at a time.
TEST(HTTPRequest, BoundsTheHeadBeforeStoringIt) {
    const std::string requestLine = "POST /mcp HTTP/1.1\r\n";
    const auto lines = [&](std::size_t count) {
        std::string head = requestLine;
        for (std::size_t i = 1; i < count; ++i)
            head += "X-" + std::to_string(i) + ": 1\r\n";
        return head;
    };
    // One header line whose value takes the head to `bytes`, the blank line after them.
    const auto sized = [&](std::size_t bytes) {
        const std::string name = "X-Pad: ";
        return requestLine + name + std::string(bytes - requestLine.size() - name.size(), 'p') +
               "\r\n\r\n";
    };
    using Status = HeadScan::Status;
    const struct {
        const char* name;
        std::string buffer;
        Status status;
    } cases[] = {
        {"100 lines", lines(kMaxHeadLines) + "\r\n", Status::Complete},
        {"101 lines", lines(kMaxHeadLines + 1) + "\r\n", Status::TooLarge},
        {"101 lines, no blank line yet", lines(kMaxHeadLines + 1), Status::TooLarge},
        {"100 lines, no blank line yet", lines(kMaxHeadLines), Status::NeedMore},
        {"bare LFs end no line", requestLine + std::string(200, '\n') + "\r\n\r\n",
         Status::Complete},
        {"the largest head", sized(kMaxHeadBytes) + "{}", Status::Complete},
        {"one byte more", sized(kMaxHeadBytes + 1), Status::TooLarge},
        {"one line without end", requestLine + std::string(kMaxHeadBytes, 'x'), Status::TooLarge},
        {"almost that", requestLine + std::string(kMaxHeadBytes - 30, 'x'), Status::NeedMore},
        {"millions of lines", lines(20'000), Status::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadScan whole;
        EXPECT_EQ(whole.scan(c.buffer), c.status);
        HeadScan bytewise;
        Status status = Status::NeedMore;
        for (std::size_t at = 1; at <= c.buffer.size() && status == Status::NeedMore; ++at)
            status = bytewise.scan(std::string_view(c.buffer).substr(0, at));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(HTTPHead::parse(c.buffer).has_value(), c.status == Status::Complete);
        if (c.status == Status::Complete) {
            EXPECT_EQ(whole.headEnd(), c.buffer.find("\r\n\r\n"));
        }
    }
}

}  // namespace
}  // namespace velmora
