/*
 * Turns icons into JSON and back, and picks the frame an animation shows at a given moment. A
 * frame holds optional coloured dots in memory; in JSON it is Base64 of RGBA bytes with a delay.
 * The helpers report a broken rule through json::raise, and the public encode and decode functions
 * run them inside json::catching to hand back a Result.
 */
#include "kit/model/icon_image.h"

#include <algorithm>

#include "kit/model/base64.h"
#include "kit/model/board_json.h"

namespace velmora {

namespace {

using json::Json;

constexpr std::size_t kDots = kIconSide * kIconSide;
// Four bytes per dot: red, green, blue, alpha. Reader and writer both find dot i at i * 4, so the
// order must change in both.
constexpr std::size_t kFrameBytes = kDots * 4;

// A delay as the animation counts it: a frame of no time at all would never show.
std::int64_t countedDelay(const IconImage::Still& still) {
    // Counting zero or less as 1 also keeps the total in at() above zero, which its modulo needs.
    return std::max(1, still.delayMs);
}

// Writing fails with NotEncodable, reading with InvalidValue.
void checkFrames(const IconImage& image) {
    if (image.frames.empty() || image.frames.size() > kMaxIconFrames) {
        json::raise(ErrorCode::NotEncodable, "An icon has 1 to " + std::to_string(kMaxIconFrames) +
                                                 " frames, not " +
                                                 std::to_string(image.frames.size()) + ".");
    }
}

void checkDelay(std::int64_t delayMs, ErrorCode code) {
    if (delayMs < kMinIconDelayMs || delayMs > kMaxIconDelayMs) {
        json::raise(code, "An icon frame shows for " + std::to_string(kMinIconDelayMs) + " to " +
                              std::to_string(kMaxIconDelayMs) + " milliseconds, not " +
                              std::to_string(delayMs) + ".");
    }
}

Json writeImage(const IconImage& image) {
    checkFrames(image);
    Json frames = Json::array();
    for (const IconImage::Still& still : image.frames) {
        checkDelay(still.delayMs, ErrorCode::NotEncodable);
        // Starts all zero, so an empty dot is written with alpha 0 and only coloured dots need
        // filling in.
        std::vector<std::uint8_t> rgba(kFrameBytes, 0);
        for (std::size_t i = 0; i < kDots; ++i) {
            if (const auto& dot = still.dots[i]) {
                rgba[i * 4] = dot->r;
                rgba[i * 4 + 1] = dot->g;
                rgba[i * 4 + 2] = dot->b;
                rgba[i * 4 + 3] = 255;
            }
        }
        frames.push_back(
            Json::object({{"rgba", base64::encode(rgba)}, {"delayMs", still.delayMs}}));
    }
    return Json::object({{"frames", std::move(frames)}});
}

// Looks only at "frames", so it serves both a bare image and a named icon's object.
IconImage readImage(const Json& value) {
    const Json& o = json::asObject(value, "icon");
    const Json& frames = json::asArray(json::require(o, "frames"), "frames");
    IconImage image;
    if (frames.empty() || frames.size() > kMaxIconFrames) {
        json::raise(ErrorCode::InvalidValue, "An icon has 1 to " + std::to_string(kMaxIconFrames) +
                                                 " frames, not " + std::to_string(frames.size()) +
                                                 ".");
    }
    for (const Json& f : frames) {
        const Json& frame = json::asObject(f, "frame");
        const std::int64_t delay = json::readInt64(json::require(frame, "delayMs"), "delayMs");
        checkDelay(delay, ErrorCode::InvalidValue);
        const auto rgba = base64::decode(json::readString(json::require(frame, "rgba"), "rgba"));
        // The exact size matters: the loop below indexes the bytes without a bounds check.
        if (!rgba || rgba->size() != kFrameBytes) {
            json::raise(ErrorCode::InvalidValue,
                        "An icon frame is Base64 of " + std::to_string(kFrameBytes) + " bytes.");
        }
        IconImage::Still still;
        // The range check ran on the 64-bit value, before this narrowing to int.
        still.delayMs = static_cast<int>(delay);
        for (std::size_t i = 0; i < kDots; ++i) {
            // Alpha becomes on or off: 127 leaves the dot empty, 128 gives a full colour, which is
            // written back with alpha 255.
            if ((*rgba)[i * 4 + 3] >= 128)
                still.dots[i] = RGB8{(*rgba)[i * 4], (*rgba)[i * 4 + 1], (*rgba)[i * 4 + 2]};
        }
        image.frames.push_back(still);
    }
    return image;
}

void checkName(const std::string& name, ErrorCode code) {
    // Only the refusal's text is passed on; the error code is the caller's.
    if (auto refusal = checkIconName(name, "name"))
        json::raise(code, refusal->error);
}

}  // namespace

// The reference points into frames, so it lasts only while they stay unchanged; an imageless icon
// yields a shared blank frame.
const IconImage::Still& IconImage::at(std::int64_t elapsedMs) const {
    static const Still kNothing{};
    if (frames.empty())
        return kNothing;
    std::int64_t total = 0;
    for (const Still& still : frames)
        total += countedDelay(still);
    // Negative times count as 0 and the animation loops. With delays 100 and 50, 270 ms gives 270
    // % 150 = 120; less 100 leaves 20, less 50 is below zero, so the second frame shows. At
    // exactly 100 ms the second frame has already begun.
    std::int64_t t = std::max<std::int64_t>(0, elapsedMs) % total;
    for (const Still& still : frames) {
        t -= countedDelay(still);
        if (t < 0)
            return still;
    }
    return frames.back();
}

Result<json::Json> encodeIcon(const NamedIcon& icon) {
    return json::catching<Json>([&] {
        checkName(icon.name, ErrorCode::NotEncodable);
        // The name joins "frames" in the same object, the layout decodeIcon reads.
        Json out = writeImage(icon.image);
        out["name"] = icon.name;
        return out;
    });
}

Result<NamedIcon> decodeIcon(const json::Json& value) {
    return json::catching<NamedIcon>([&] {
        const Json& o = json::asObject(value, "icon");
        NamedIcon icon;
        icon.name = json::readString(json::require(o, "name"), "name");
        checkName(icon.name, ErrorCode::InvalidValue);
        icon.image = readImage(o);
        return icon;
    });
}

Result<json::Json> encodeIconImage(const IconImage& image) {
    return json::catching<Json>([&] { return writeImage(image); });
}

Result<IconImage> decodeIconImage(const json::Json& value) {
    return json::catching<IconImage>([&] { return readImage(value); });
}

}  // namespace velmora
