// libFuzzer target: the invitation context a device sends before anyone admitted it. What
// decodes has a device identifier and survives its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/wire/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto intro = velmora::DeviceIntro::decode(bytes);
    if (!intro)
        return 0;
    if (intro->deviceID.empty())
        __builtin_trap();
    const auto again = velmora::DeviceIntro::decode(intro->encode());
    if (!again || *again != *intro)
        __builtin_trap();
    return 0;
}
