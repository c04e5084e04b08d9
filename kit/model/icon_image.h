#pragma once
// An icon of 8 x 8 dots, still or animated: the built-in ones (kit/compositor/icons.h) and the
// person's own (an 8 x 8 PNG, or an animated GIF of up to kMaxIconFrames frames, added on the
// companion and sent to each display once).
//
// JSON form (the wire message `icon` and the companion's icons folder):
//   {"name", "frames": [{"rgba": Base64 of 256 bytes, row-major RGBA, "delayMs"}…]}
// A dot with alpha below 128 is not drawn; the rest are drawn opaque.
// Thread: any; plain values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/model/json_support.h"
#include "kit/model/result.h"
#include "kit/wallpaper/wallpaper_image.h"  // RGB8

namespace velmora {

inline constexpr int kIconSide = 8;
inline constexpr std::size_t kMaxIconFrames = 32;
inline constexpr std::size_t kMaxUserIcons = 256;
inline constexpr int kMinIconDelayMs = 20;
inline constexpr int kMaxIconDelayMs = 10000;

struct IconImage {
    struct Still {
        // Row-major from the top left; absent: the dot is not drawn.
        std::array<std::optional<RGB8>, kIconSide * kIconSide> dots{};
        int delayMs = 100;  // how long this frame shows in an animation (20–10,000)
        bool operator==(const Still&) const = default;
    };
    std::vector<Still> frames;  // 1–kMaxIconFrames
    bool operator==(const IconImage&) const = default;

    // The frame showing `elapsedMs` after the icon first showed (looping); negative is 0.
    const Still& at(std::int64_t elapsedMs) const;
};

struct NamedIcon {
    std::string name;  // checkIconName() holds
    IconImage image;
    bool operator==(const NamedIcon&) const = default;
};

Result<json::Json> encodeIcon(const NamedIcon& icon);
// The image alone, {"frames": […]}, as the wire message `icon` carries it beside the name. The
// same checks as for a named icon, but the name's.
Result<json::Json> encodeIconImage(const IconImage& image);
Result<IconImage> decodeIconImage(const json::Json& value);
// Fails on a bad name, no frames or more than kMaxIconFrames, a frame of the wrong size, or a
// delay out of range.
Result<NamedIcon> decodeIcon(const json::Json& value);

}  // namespace velmora
