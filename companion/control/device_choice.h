#pragma once
// Which device a person means by the words after `velmora allow` (deny, disconnect, reconnect,
// forget): its id in any case, the device's name (case does not matter), a waiting request's
// verification code ("3127 6339", "3127-6339" or "31276339"), or, when none of those names
// anyone, the start of an id.
//
// Ids and names are chosen by the devices, so one device's id or name may be typed to mean
// another: every exact way of naming counts together, and words that name two devices by
// different ways are ambiguous, never settled by which way ranks first. The code cannot be
// chosen by a device; it tells any two requests apart.
//
// `code` is what follows the first word (allow ID CODE): the code of the request meant, or the
// rest of a name or code typed without quotes ("allow Desk one", "allow 3127 6339").
// Thread: any; pure.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct DeviceCandidate {
    std::string id;
    std::string name;
    std::string code;  // a waiting request's verification code; empty for a known device
    bool operator==(const DeviceCandidate&) const = default;
};

struct DeviceChoice {
    enum class Kind {
        Found,      // the candidates in `matches` all have the id `id`
        Unknown,    // nothing matched
        Ambiguous,  // `matches` hold devices of more than one id
    };
    Kind kind = Kind::Unknown;
    std::string id;
    // Found: the code that names the request among several with the id: the one typed (as it
    // was typed when no request shows it), or the code of the request whose code was typed;
    // empty when none was given.
    std::string code;
    std::vector<DeviceCandidate> matches;  // in the candidates' order
};

DeviceChoice chooseDevice(std::string_view typed, std::string_view code,
                          std::span<const DeviceCandidate> candidates);

}  // namespace velmora
