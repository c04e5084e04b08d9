// TEMPORARY stand-in for kit/compositor until its implementation is merged; removed then.
#include <functional>

#include "kit/compositor/compositor.h"

namespace velmora::compositor {

namespace {
std::size_t mix(std::size_t h, std::size_t v) {
    return h * 1000003u ^ v;
}
}  // namespace

Frame compose(const DisplayInput& input, Date at) {
    std::size_t h = static_cast<std::size_t>(input.link.phase);
    if (input.state) {
        h = mix(h, static_cast<std::size_t>(input.state->mode));
        if (auto c = input.state->current())
            h = mix(h, std::hash<std::string>{}(c->title) + (c->done ? 1 : 0));
    }
    if (input.message && at.seconds - input.message->arrivedAt.seconds < 3)
        h = mix(h, std::hash<std::string>{}(input.message->text));
    if (input.request)
        h = mix(h, static_cast<std::size_t>(input.request->kind) + 17);
    Frame f;
    for (int i = 0; i < kDots; ++i)
        if ((h >> (i % 61)) & 1)
            f.dots[static_cast<std::size_t>(i)] = RGB8{200, 120, 40};
    return f;
}

bool isAnimating(const DisplayInput& input, Date at) {
    return input.message && at.seconds - input.message->arrivedAt.seconds < 3;
}

Frame Compositor::frame(const DisplayInput& input, Date at) {
    return compose(input, at);
}

std::string encodePng(const Frame& frame) {
    // Not a PNG: the raw bytes, enough for the app's own round trip until the real one lands.
    const auto b = frame.bytes();
    return "STUB" + std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<Frame> decodePng(std::span<const std::uint8_t> png) {
    if (png.size() != 4 + kDots * 3)
        return std::nullopt;
    Frame f;
    std::copy(png.begin() + 4, png.end(), reinterpret_cast<std::uint8_t*>(f.dots.data()));
    return f;
}

}  // namespace velmora::compositor
