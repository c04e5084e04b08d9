// libFuzzer target: HTTPRequest::parse on arbitrary bytes. Checks the invariants the endpoint
// relies on besides not crashing: a parsed body is exactly Content-Length bytes, the head and
// the request agree, and a request never appears without its head. A chunked body is also
// decoded as the endpoint decodes it, in pieces as they would arrive (cut where the input's own
// bytes say): the outcome and the body must be those of decoding it whole, and between pieces
// the buffer may hold only the head, the body so far and one unfinished line. The head's bounds
// decide the same at once and in pieces, and a parsed head is always within them.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/mcp/chunked_body.h"
#include "companion/mcp/http_request.h"

namespace {

using velmora::ChunkedBody;

void checkChunkedInPieces(std::string_view buffer, std::size_t bodyOffset) {
    std::string whole(buffer);
    ChunkedBody once(bodyOffset);
    const auto expected = once.decode(whole);
    if (once.bodyEnd() < bodyOffset || once.bodyEnd() > whole.size())
        __builtin_trap();
    if (expected == ChunkedBody::Status::Complete && once.bodyEnd() != whole.size())
        __builtin_trap();

    std::string pieces(buffer.substr(0, bodyOffset));
    ChunkedBody stepwise(bodyOffset);
    auto status = stepwise.decode(pieces);
    std::size_t at = bodyOffset;
    while (status == ChunkedBody::Status::NeedMore && at < buffer.size()) {
        // Piece sizes from 1 to 16 bytes, taken from the input itself.
        const std::size_t size = 1 + static_cast<unsigned char>(buffer[at]) % 16;
        pieces.append(buffer.substr(at, size));
        at += size;
        status = stepwise.decode(pieces);
        if (status == ChunkedBody::Status::NeedMore &&
            pieces.size() - stepwise.bodyEnd() > ChunkedBody::kMaxLineBytes + 1)
            __builtin_trap();
        if (pieces.compare(0, bodyOffset, buffer.substr(0, bodyOffset)) != 0)
            __builtin_trap();
    }
    if (status != expected)
        __builtin_trap();
    if (status == ChunkedBody::Status::Complete && pieces != whole)
        __builtin_trap();
}

void checkHeadInPieces(std::string_view buffer, bool parsed) {
    using Status = velmora::HeadScan::Status;
    velmora::HeadScan once;
    const auto expected = once.scan(buffer);
    velmora::HeadScan stepwise;
    auto status = Status::NeedMore;
    for (std::size_t at = 0; status == Status::NeedMore && at < buffer.size();) {
        at += 1 + static_cast<unsigned char>(buffer[at]) % 16;
        status = stepwise.scan(buffer.substr(0, at));
    }
    if (status != expected)
        __builtin_trap();
    if (expected == Status::Complete &&
        (stepwise.headEnd() != once.headEnd() || buffer.find("\r\n\r\n") != once.headEnd() ||
         once.headEnd() > velmora::kMaxHeadBytes))
        __builtin_trap();
    if (parsed && expected != Status::Complete)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    const auto head = velmora::HTTPHead::parse(buffer);
    const auto request = velmora::HTTPRequest::parse(buffer);
    checkHeadInPieces(buffer, head.has_value());
    if (head && head->framing == velmora::BodyFraming::Chunked)
        checkChunkedInPieces(buffer, head->bodyOffset);
    if (request) {
        if (!head || head->contentLength < 0)
            __builtin_trap();
        if (request->method != head->method || request->path != head->path)
            __builtin_trap();
        if (head->framing == velmora::BodyFraming::Chunked) {
            // Decoding drops framing: never more body than what followed the head.
            if (request->body.size() > buffer.size() - head->bodyOffset)
                __builtin_trap();
        } else {
            if (head->framing != velmora::BodyFraming::Length)
                __builtin_trap();
            if (request->body.size() != static_cast<std::uint64_t>(head->contentLength))
                __builtin_trap();
            if (buffer.substr(head->bodyOffset, request->body.size()) != request->body)
                __builtin_trap();
        }
    }
    return 0;
}
