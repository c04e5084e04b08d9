// libFuzzer target: the wire decoding of what a peer sends in a data frame. Whatever decodes
// must encode again (no value JSON cannot hold comes out of JSON), and that encoding must decode
// to a message that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/wire/wire_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto message = velmora::WireCoding::decode(bytes);
    if (!message)
        return 0;
    const auto encoded = velmora::WireCoding::encode(*message);
    if (!encoded)
        __builtin_trap();
    const auto again = velmora::WireCoding::decode(*encoded);
    if (!again)
        __builtin_trap();
    const auto reencoded = velmora::WireCoding::encode(*again);
    if (!reencoded || *reencoded != *encoded)
        __builtin_trap();
    return 0;
}
