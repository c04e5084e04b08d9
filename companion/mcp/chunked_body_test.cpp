#include "companion/mcp/chunked_body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora {
namespace {

using Status = ChunkedBody::Status;

constexpr std::string_view kHead = "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

struct ChunkCase {
    std::string_view name;
    std::string chunks;  // what follows the head
    Status status;
    std::string_view body = {};
};

const std::string kLongExtension = "5;" + std::string(ChunkedBody::kMaxLineBytes - 2, 'e');
const std::string kLongTrailer = "X: " + std::string(ChunkedBody::kMaxLineBytes - 3, 't');

const ChunkCase kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Status::Complete, "hello"},
    {"several chunks, hex in both cases",
     "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n1\r\n!\r\n0\r\n\r\n", Status::Complete,
     "0123456789abcdefghijk!"},
    {"no chunk before the last", "0\r\n\r\n", Status::Complete, ""},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::Complete, "hello"},
    {"extensions are ignored", "5;name=value;x\r\nhello\r\n0;last=\"a b\"\r\n\r\n",
     Status::Complete, "hello"},
    {"spaces before an extension", "5 \t;x\r\nhello\r\n0 \r\n\r\n", Status::Complete, "hello"},
    {"trailers are ignored", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", Status::Complete,
     "hello"},
    {"data that looks like framing", "d\r\n0\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Status::Complete,
     "0\r\n\r\n5\r\nhello"},
    {"bytes after the end are dropped", "2\r\n{}\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     Status::Complete, "{}"},
    {"a size line at its bound", kLongExtension + "\r\nhello\r\n0\r\n\r\n", Status::Complete,
     "hello"},
    {"a trailer line at its bound", "0\r\n" + kLongTrailer + "\r\n\r\n", Status::Complete, ""},

    {"nothing yet", "", Status::NeedMore},
    {"half a size line", "1", Status::NeedMore},
    {"data not all there", "5\r\nhel", Status::NeedMore},
    {"no CR LF after the data yet", "5\r\nhello", Status::NeedMore},
    {"no last chunk", "5\r\nhello\r\n", Status::NeedMore},
    {"no empty line after the last chunk", "5\r\nhello\r\n0\r\n", Status::NeedMore},
    {"a trailer without the empty line", "0\r\nX: 1\r\n", Status::NeedMore},

    {"a size that is not hex", "g\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"an empty size line", "\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a sign", "+5\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a negative size", "-1\r\n", Status::Malformed},
    {"space before the size", " 5\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"something else after the size", "5 x\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a size beyond 64 bits", "10000000000000000\r\n", Status::Malformed},
    {"more data than the size", "3\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"less data than the size", "6\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", Status::Malformed},
    {"a bare CR in the size line", "5\r;x\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a bare LF ending the body", "0\r\n\n", Status::Malformed},
    {"a size line beyond its bound", kLongExtension + "e\r\nhello\r\n0\r\n\r\n", Status::Malformed},
    {"a size line beyond its bound, still coming", kLongExtension + "ee", Status::Malformed},
    {"a trailer line beyond its bound", "0\r\n" + kLongTrailer + "t\r\n\r\n", Status::Malformed},
    {"too many trailer lines",
     "0\r\n" +
         [] {
             std::string lines;
             for (int i = 0; i < 5; ++i)
                 lines += kLongTrailer + "\r\n";
             return lines;
         }(),
     Status::Malformed},
};

// Every case, decoded from the whole buffer and again as it would arrive one byte at a time:
// the same outcome either way, the body in place right after the head, and between the bytes
// never more buffered than the head, the body so far and one unfinished line.
TEST(ChunkedBody, DecodesEachCaseWholeAndByteByByte) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string whole = std::string(kHead) + c.chunks;
        ChunkedBody once(kHead.size());
        EXPECT_EQ(once.decode(whole), c.status);
        if (c.status == Status::Complete) {
            EXPECT_EQ(whole, std::string(kHead) + std::string(c.body));
            EXPECT_EQ(once.bodyEnd(), whole.size());
        }

        std::string buffer(kHead);
        ChunkedBody stepwise(kHead.size());
        Status status = stepwise.decode(buffer);
        for (std::size_t i = 0; i < c.chunks.size() && status == Status::NeedMore; ++i) {
            buffer += c.chunks[i];
            status = stepwise.decode(buffer);
            if (status == Status::NeedMore) {
                ASSERT_LE(buffer.size() - stepwise.bodyEnd(), ChunkedBody::kMaxLineBytes + 1);
                ASSERT_EQ(buffer.substr(0, kHead.size()), kHead);
            }
        }
        EXPECT_EQ(status, c.status);
        if (c.status == Status::Complete) {
            EXPECT_EQ(buffer, std::string(kHead) + std::string(c.body));
        }
    }
}

// A big body in pieces that cut through lines and data: decoded in the buffer it arrived in,
// which never holds more than the body and a line.
TEST(ChunkedBody, DecodesABigBodyInPiecesOfAnySize) {
    std::string body;
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        const std::string data(static_cast<std::size_t>(1 + (i * 7919) % 5000),
                               static_cast<char>('a' + i % 26));
        body += data;
        char size[32];
        std::snprintf(size, sizeof size, "%zx", data.size());
        stream += std::string(size) + (i % 3 == 0 ? ";ext=1" : "") + "\r\n" + data + "\r\n";
    }
    stream += "0\r\nTrailer: yes\r\n\r\n";
    for (const std::size_t piece : {1u, 2u, 3u, 1000u, 65536u}) {
        SCOPED_TRACE(piece);
        std::string buffer(kHead);
        ChunkedBody chunks(kHead.size());
        Status status = Status::NeedMore;
        for (std::size_t at = 0; at < stream.size() && status == Status::NeedMore; at += piece) {
            buffer.append(stream, at, piece);
            status = chunks.decode(buffer);
            if (status == Status::NeedMore) {
                ASSERT_LE(buffer.size() - chunks.bodyEnd(), ChunkedBody::kMaxLineBytes + 1);
            }
        }
        ASSERT_EQ(status, Status::Complete);
        EXPECT_EQ(buffer.size(), kHead.size() + body.size());
        EXPECT_TRUE(buffer.substr(kHead.size()) == body);
    }
}

}  // namespace
}  // namespace velmora
