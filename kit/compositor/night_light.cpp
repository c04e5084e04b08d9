#include "kit/compositor/night_light.h"

#include <algorithm>

#include "kit/compositor/compositor.h"
#include "kit/compositor/palette.h"

namespace velmora::compositor {

namespace {

// Roughly the colour of a 2,700 K lamp against white: red kept, green and blue cut so that
// white text turns a soft orange and nothing turns to a cold blue at night.
constexpr double kWarmGreen = 0.72;
constexpr double kWarmBlue = 0.42;

}  // namespace

bool inNight(const NightSchedule& night, int minuteOfDay) {
    if (!night.enabled || night.startMinute == night.endMinute)
        return false;
    const int m = ((minuteOfDay % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
    if (night.startMinute < night.endMinute)
        return m >= night.startMinute && m < night.endMinute;
    return m >= night.startMinute || m < night.endMinute;
}

Frame applyLight(const Frame& frame, int percent, bool warm) {
    Frame out = frame;
    const int held = std::clamp(percent, 0, 100);
    if (held < 100) {
        const double level = held / 100.0;
        for (RGB8& d : out.dots)
            d = scaled(d, level);
    }
    if (warm) {
        for (RGB8& d : out.dots)
            d = rgb(d.r, d.g * kWarmGreen, d.b * kWarmBlue);
    }
    return out;
}

}  // namespace velmora::compositor
