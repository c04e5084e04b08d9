// libFuzzer target: HTTPRequest::parse on arbitrary bytes. Checks the invariants the endpoint
// relies on besides not crashing: a parsed body is exactly Content-Length bytes, the head and
// the request agree, and a request never appears without its head.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/mcp/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    const auto head = velmora::HTTPHead::parse(buffer);
    const auto request = velmora::HTTPRequest::parse(buffer);
    if (request) {
        if (!head || head->contentLength < 0)
            __builtin_trap();
        if (request->body.size() != static_cast<std::uint64_t>(head->contentLength))
            __builtin_trap();
        if (buffer.substr(head->bodyOffset, request->body.size()) != request->body)
            __builtin_trap();
        if (request->method != head->method || request->path != head->path)
            __builtin_trap();
    }
    return 0;
}
