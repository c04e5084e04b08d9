#include "companion/core/known_device.h"

namespace velmora {

using json::Json;

std::string encodeKnownDevices(const std::vector<KnownDevice>& devices) {
    Json out = Json::array();
    for (const auto& d : devices) {
        Json o = Json::object({{"id", d.id}, {"name", d.name}, {"allowed", d.allowed}});
        if (d.lastSeen) {
            if (auto text = d.lastSeen->iso8601Seconds())
                o["lastSeen"] = *text;
        }
        if (d.fingerprint)
            o["fingerprint"] = *d.fingerprint;
        if (!d.refusedFingerprints.empty())
            o["refusedFingerprints"] = d.refusedFingerprints;
        out.push_back(std::move(o));
    }
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<std::vector<KnownDevice>> decodeKnownDevices(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc)
        return fail(ErrorCode::DataCorrupted, "devices.json is not JSON");
    return json::catching<std::vector<KnownDevice>>([&] {
        std::vector<KnownDevice> devices;
        for (const auto& item : json::asArray(*doc, "devices")) {
            const Json& o = json::asObject(item, "device");
            KnownDevice d;
            d.id = json::readString(json::require(o, "id"), "id");
            d.name = json::readString(json::require(o, "name"), "name");
            d.allowed = json::readBool(json::require(o, "allowed"), "allowed");
            if (const Json* seen = json::optional(o, "lastSeen"))
                d.lastSeen = json::readDate(*seen, json::DateForm::Iso8601, "lastSeen");
            if (const Json* print = json::optional(o, "fingerprint"))
                d.fingerprint = json::readString(*print, "fingerprint");
            if (const Json* refused = json::optional(o, "refusedFingerprints")) {
                for (const auto& r : json::asArray(*refused, "refusedFingerprints"))
                    d.refusedFingerprints.push_back(json::readString(r, "refusedFingerprints"));
            }
            devices.push_back(std::move(d));
        }
        return devices;
    });
}

}  // namespace velmora
