// libFuzzer target: the stored picture record (JSON, then WallpaperImage::fromJson). A picture
// that reads back must survive its own JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/wallpaper/wallpaper_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto doc = velmora::json::parse(bytes);
    if (!doc)
        return 0;
    const auto image = velmora::WallpaperImage::fromJson(*doc);
    if (!image)
        return 0;
    const auto again = velmora::WallpaperImage::fromJson(image->toJson());
    if (!again || !(*again == *image))
        __builtin_trap();
    return 0;
}
