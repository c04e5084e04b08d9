#include "kit/model/focus_timer.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace velmora {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// minutes * 60 as an integer; saturates instead of overflowing for lengths no real timer has.
std::int64_t fullLengthSeconds(std::int64_t minutes) {
    std::int64_t out;
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &out))
        return minutes > 0 ? kMax : kMin;
    return out;
}

}  // namespace

FocusTimer::FocusTimer(std::int64_t m)
    : minutes(minuteRange.clamp(m)), remaining(static_cast<double>(minuteRange.clamp(m) * 60)) {}

double FocusTimer::duration() const {
    return static_cast<double>(minutes) * 60.0;
}

FocusTimer::Phase FocusTimer::phase(Date at) const {
    if (endsAt)
        return *endsAt > at ? Phase::Running : Phase::Finished;
    return remaining < static_cast<double>(fullLengthSeconds(minutes)) ? Phase::Paused
                                                                       : Phase::Idle;
}

double FocusTimer::remainingAt(Date at) const {
    if (!endsAt)
        return remaining;
    const double left = endsAt->seconds - at.seconds;
    return left < 0 ? 0 : left;
}

FocusTimer FocusTimer::started(Date at, std::optional<Uuid> id) const {
    if (phase(at) == Phase::Paused) {
        return FocusTimer(minutes, Date{at.seconds + remaining}, remaining, taskID);
    }
    const double full = static_cast<double>(fullLengthSeconds(minutes));
    return FocusTimer(minutes, Date{at.seconds + full}, full, id);
}

FocusTimer FocusTimer::paused(Date at) const {
    if (!endsAt || *endsAt <= at)
        return *this;
    const double left = endsAt->seconds - at.seconds;
    return FocusTimer(minutes, std::nullopt, left < 0 ? 0 : left, taskID);
}

std::int64_t FocusTimer::step(std::int64_t m, std::int64_t by) {
    const auto lo = minuteRange.lowerBound;
    const auto hi = minuteRange.upperBound;
    if (by == 0)
        return minuteRange.clamp(m);
    const bool up = by > 0;
    // The magnitude of the most negative count does not fit a signed integer.
    unsigned __int128 left = up ? static_cast<unsigned __int128>(by)
                                : static_cast<unsigned __int128>(-static_cast<__int128>(by));
    __int128 c = m;
    // Outside the ladder the walk is arithmetic, so it is jumped over in one go: a count in the
    // billions must not mean billions of iterations. Inside 1…120 at most ~30 steps remain before
    // the value leaves the range again, after which the final clamp decides.
    while (left > 0) {
        if (up) {
            if (c >= hi)
                break;  // stays above, clamps to 120
            if (c < lo) {
                const auto need = static_cast<unsigned __int128>(lo - c);
                if (left <= need) {
                    c += static_cast<__int128>(left);
                    left = 0;
                    break;
                }
                c = lo;
                left -= need;
                continue;
            }
            c += c < 10 ? 1 : 5 - (c % 5);
        } else {
            if (c <= lo)
                break;  // stays below, clamps to 1
            if (c > hi) {
                // First to a multiple of 5, then down by fives.
                c -= (c % 5) != 0 ? (c % 5) : 5;
                --left;
                if (c <= hi)
                    continue;
                const auto need = static_cast<unsigned __int128>((c - hi) / 5);
                if (left <= need) {
                    c -= static_cast<__int128>(left) * 5;
                    left = 0;
                    break;
                }
                c = hi;
                left -= need;
                continue;
            }
            c -= c <= 10 ? 1 : ((c % 5) != 0 ? (c % 5) : 5);
        }
        --left;
    }
    if (c < lo)
        return lo;
    if (c > hi)
        return hi;
    return static_cast<std::int64_t>(c);
}

std::string FocusTimer::clockText(double seconds) {
    // Negative and not-a-number show as zero; values beyond a 64-bit count show the largest one.
    std::int64_t s = 0;
    if (seconds > 0) {
        const double up = std::ceil(seconds);
        s = up >= 9223372036854775808.0 ? kMax : static_cast<std::int64_t>(up);
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    return buf;
}

}  // namespace velmora
