// The display, focus, picture and status tools.
#include "companion/core/companion.h"
#include "companion/core/tool_arguments.h"

namespace velmora {

std::optional<MCPToolResult> Companion::handleDisplayToolCall(const std::string&,
                                                              const ToolArguments&, Date) {
    return std::nullopt;
}

std::optional<WallpaperImage> Companion::setPicture(std::span<const std::uint8_t>, bool) {
    return std::nullopt;
}
void Companion::clearWallpaper() {}
void Companion::startFocus(std::optional<std::int64_t>, std::optional<Uuid>) {}
void Companion::pauseFocus() {}
void Companion::stopFocus() {}
std::string Companion::focusStatusText(Date) const {
    return {};
}
std::string Companion::pictureModeText() const {
    return {};
}
std::string Companion::currentTaskLine() const {
    return {};
}
std::string Companion::pictureLine() const {
    return {};
}

}  // namespace velmora
