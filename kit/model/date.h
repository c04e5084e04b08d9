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

    // The dates the kit reads and writes: within 8.64e15 milliseconds (100,000,000 days) of
    // 1970-01-01T00:00:00Z, from -271821-04-20 to +275760-09-13. Every whole millisecond in that
    // range has a double of its own, so a date written as text reads back to the same millisecond.
    // Every reader of dates (wire numbers, file text) refuses anything beyond it, so whatever was
    // read can always be written again.
    static constexpr double maxMilliseconds = 8.64e15;
    // The latest date that can be read and written: maxMilliseconds after 1970.
    static constexpr Date latest() { return Date{maxMilliseconds / 1000.0}; }
    // The date `millis` milliseconds after 1970; absent when not finite or beyond maxMilliseconds.
    static std::optional<Date> fromMilliseconds(double millis);
    // Whether the date is finite and within maxMilliseconds (what iso8601() can write).
    bool isRepresentable() const;

    // ISO 8601 in UTC with three fraction digits, e.g. "2026-12-16T06:46:18.123Z" (proleptic
    // Gregorian calendar, year 0 = 1 BC). Years 0000 to 9999 have four digits; other years are
    // written in the expanded form: a sign and at least five digits, e.g.
    // "+55843-10-17T06:13:20.000Z" or "-00001-12-31T00:00:00.000Z". Sub-millisecond parts are
    // rounded down. Absent only when !isRepresentable().
    std::optional<std::string> iso8601() const;
    // The same without the fraction, e.g. "2026-12-16T06:46:18Z" (seconds rounded down).
    std::optional<std::string> iso8601Seconds() const;
    // Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", the year also in the expanded form
    // (+ or - and 5 to 9 digits). Absent for anything else and for dates beyond maxMilliseconds.
    static std::optional<Date> parseIso8601(std::string_view text);

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

}  // namespace velmora
