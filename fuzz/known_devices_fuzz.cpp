// libFuzzer target: devices.json as the companion reads it (decodeKnownDevices). What decodes
// must encode and decode again to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/core/known_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto devices = velmora::decodeKnownDevices(bytes);
    if (!devices)
        return 0;
    const auto again = velmora::decodeKnownDevices(velmora::encodeKnownDevices(*devices));
    if (!again || *again != *devices)
        __builtin_trap();
    return 0;
}
