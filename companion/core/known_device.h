#pragma once
// A display device the companion remembers (or that waits for the user's decision), identified
// by the device identifier it introduced itself with, never by its peer name.
//
// devices.json holds an array of these, pretty-printed with sorted keys:
//   {"id": string, "name": string, "allowed": bool, ["lastSeen": "2025-03-04T05:06:07Z"],
//    ["fingerprint": hex SHA-256 of the certificate the device presented when it was allowed]}
// A record missing a required key or holding a bad date makes the whole file unreadable.
// Thread: any; plain value.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/model/date.h"
#include "kit/model/json_support.h"
#include "kit/model/result.h"

namespace velmora {

struct KnownDevice {
    KnownDevice() = default;
    KnownDevice(std::string id_, std::string name_, bool allowed_, std::optional<Date> lastSeen_,
                std::optional<std::string> fingerprint_ = std::nullopt,
                std::string verificationCode_ = {})
        : id(std::move(id_)),
          name(std::move(name_)),
          allowed(allowed_),
          lastSeen(lastSeen_),
          fingerprint(std::move(fingerprint_)),
          verificationCode(std::move(verificationCode_)) {}

    std::string id;
    std::string name;
    bool allowed = false;
    std::optional<Date> lastSeen;
    // The device's certificate, pinned when the user allowed it; absent in older files until the
    // device next connects.
    std::optional<std::string> fingerprint;
    // Requests only, never stored: the code a person compares with the one the display shows
    // ("123 456", kit/link/verification_code.h), from the certificate the request is bound to.
    // Empty for remembered devices and for a request made without a certificate.
    std::string verificationCode;

    bool operator==(const KnownDevice&) const = default;
};

std::string encodeKnownDevices(const std::vector<KnownDevice>& devices);
Result<std::vector<KnownDevice>> decodeKnownDevices(std::string_view bytes);

}  // namespace velmora
