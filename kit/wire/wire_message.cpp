#include "kit/wire/wire_message.h"

#include "kit/model/json_support.h"

namespace velmora {

std::string DeviceIntro::encode() const {
    return json::Json::object({{"deviceID", deviceID}, {"name", name}})
        .dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::optional<DeviceIntro> DeviceIntro::decode(const std::optional<std::string>& bytes) {
    if (!bytes)
        return std::nullopt;
    auto doc = json::parse(*bytes);
    if (!doc)
        return std::nullopt;
    auto intro = json::catching<DeviceIntro>([&] {
        const auto& o = json::asObject(*doc, "intro");
        return DeviceIntro{json::readString(json::require(o, "deviceID"), "deviceID"),
                           json::readString(json::require(o, "name"), "name")};
    });
    if (!intro || intro->deviceID.empty())
        return std::nullopt;
    return std::move(*intro);
}

}  // namespace velmora
