#include "kit/model/date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velmora {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size())
        return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// The whole millisecond a date is written as: the one whose double the date is (so that a date
// read from text writes back unchanged), otherwise the one before it, so that a written stamp
// never lies in the future of the real one.
std::int64_t wholeMillis(double seconds) {
    const double scaled = seconds * 1000.0;
    const double nearest = std::nearbyint(scaled);
    return static_cast<std::int64_t>(nearest / 1000.0 == seconds ? nearest : std::floor(scaled));
}

}  // namespace

Date Date::now() {
    using namespace std::chrono;
    return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

std::optional<Date> Date::fromMilliseconds(double millis) {
    if (!std::isfinite(millis) || std::fabs(millis) > maxMilliseconds)
        return std::nullopt;
    return Date{millis / 1000.0};
}

bool Date::isRepresentable() const {
    return std::isfinite(seconds) && std::fabs(seconds) <= maxMilliseconds / 1000.0;
}

std::optional<std::string> Date::iso8601() const {
    if (!isRepresentable())
        return std::nullopt;
    const std::int64_t millis = wholeMillis(seconds);
    std::int64_t days = millis / 86400000;
    std::int64_t rest = millis % 86400000;
    if (rest < 0) {
        rest += 86400000;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    const auto ms = static_cast<int>(rest % 1000);
    const auto secs = static_cast<int>(rest / 1000);
    const int hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
    // Four digits for the years of ordinary use, written digit by digit (a state holds two dates
    // per task); the expanded form (sign, five or more digits) for the others.
    if (y >= 0 && y <= 9999) {
        std::string out = "0000-00-00T00:00:00.000Z";
        const auto put = [&](std::size_t at, int value, int width) {
            for (int i = width - 1; i >= 0; --i, value /= 10)
                out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        };
        put(0, static_cast<int>(y), 4);
        put(5, static_cast<int>(m), 2);
        put(8, static_cast<int>(d), 2);
        put(11, hh, 2);
        put(14, mm, 2);
        put(17, ss, 2);
        put(20, ms, 3);
        return out;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%05lld-%02u-%02uT%02d:%02d:%02d.%03dZ", y < 0 ? '-' : '+',
                  static_cast<long long>(y < 0 ? -y : y), m, d, hh, mm, ss, ms);
    return std::string(buf);
}

std::optional<std::string> Date::iso8601Seconds() const {
    if (!isRepresentable())
        return std::nullopt;
    auto text = Date{std::floor(seconds)}.iso8601();
    if (text)
        text->erase(text->size() - 5, 4);  // drop ".000" before the "Z"
    return text;
}

std::optional<Date> Date::parseIso8601(std::string_view s) {
    // The year: four digits, or a sign and five to nine digits (ISO 8601 expanded years).
    std::int64_t year = 0;
    std::size_t p = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        std::size_t end = 1;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9')
            ++end;
        if (end - 1 < 5 || end - 1 > 9)
            return std::nullopt;
        for (std::size_t i = 1; i < end; ++i)
            year = year * 10 + (s[i] - '0');
        if (s[0] == '-')
            year = -year;
        p = end;
    } else {
        int four;
        if (!digits(s, 0, 4, four))
            return std::nullopt;
        year = four;
        p = 4;
    }
    int month, day, hour, minute, second;
    if (s.size() < p + 15 || s[p] != '-' || !digits(s, p + 1, 2, month) || s[p + 3] != '-' ||
        !digits(s, p + 4, 2, day) || s[p + 6] != 'T' || !digits(s, p + 7, 2, hour) ||
        s[p + 9] != ':' || !digits(s, p + 10, 2, minute) || s[p + 12] != ':' ||
        !digits(s, p + 13, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::size_t pos = p + 15;
    double fraction = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start || pos - start > 9)
            return std::nullopt;
    }
    int offsetSeconds = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t whole = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    // Keep the fraction in whole milliseconds where it has three digits, so that what was written
    // reads back as the same double.
    const double millis = static_cast<double>(whole) * 1000.0 + std::round(fraction * 1e6) / 1e3;
    return fromMilliseconds(millis);
}

}  // namespace velmora
