#pragma once
// An absolute point in time: seconds since 1970-01-01T00:00:00Z as a double, sub-second part kept.
// Compared by the ordinary ordering of that number. The distant past stands for "never".
// Thread: any; plain value.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Date {
    double seconds = 0;  // since 1970-01-01T00:00:00Z

    static Date now();
    // Midnight UTC at the start of year 1 as the display platform counts it.
    static constexpr Date distantPast() { return Date{-62135769600.0}; }

    // ISO 8601 in UTC with three fraction digits, e.g. "2026-12-16T06:46:18.123Z" (proleptic
    // Gregorian calendar). Absent when the date is not finite or outside years 0000 to 9999.
    std::optional<std::string> iso8601() const;
    // The same without the fraction, e.g. "2026-12-16T06:46:18Z" (seconds rounded down).
    std::optional<std::string> iso8601Seconds() const;
    // Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Absent for anything else.
    static std::optional<Date> parseIso8601(std::string_view text);

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

}  // namespace velmora
