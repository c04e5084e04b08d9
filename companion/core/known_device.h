#pragma once
// A display device the companion remembers (or that waits for the user's decision), identified
// by the device identifier it introduced itself with, never by its peer name.
//
// devices.json holds an array of these, pretty-printed with sorted keys:
//   {"id": string, "name": string, "allowed": bool, ["lastSeen": "2025-03-04T05:06:07Z"],
//    ["fingerprint": hex SHA-256 of a certificate, see below],
//    ["refusedFingerprints": [hex SHA-256, ...]]}
// An allowed device is pinned to "fingerprint" (absent in files older than pinning: the first
// certificate it connects with is pinned). A refused device refuses "fingerprint" (the
// certificate that was denied, or that it had when it was disconnected) and every certificate in
// "refusedFingerprints"; one with neither, as earlier versions wrote, refuses every certificate.
// A record missing a required key or holding a bad date makes the whole file unreadable; keys
// it does not know are ignored, so earlier versions read these files too.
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
    // Other certificates refused for this id, oldest first.
    std::vector<std::string> refusedFingerprints;
    // Requests only, never stored: the code a person compares with the one the display shows
    // ("1234 5678", kit/link/verification_code.h), from both certificates and both values of the
    // code exchange. Empty until the display has sent its value, and for a display that cannot
    // do the exchange.
    std::string verificationCode;
    // Requests only: another certificate claims the same id (a remembered device, or a request
    // that asked earlier), so the person must tell the two apart by their codes.
    bool secondClaim = false;
    // Requests only: the display's software cannot do the code exchange, so nothing it shows can
    // be checked; it cannot be allowed until it is updated.
    bool needsUpdate = false;
    // Requests only: the exchange's values (hex): the companion's, the commitment to it sent with
    // every decline, and the display's once it sent one; and the address it asked from.
    std::string hostNonce;
    std::string commitment;
    std::string deviceNonce;
    std::string address;

    bool operator==(const KnownDevice&) const = default;
};

std::string encodeKnownDevices(const std::vector<KnownDevice>& devices);
Result<std::vector<KnownDevice>> decodeKnownDevices(std::string_view bytes);

}  // namespace velmora
