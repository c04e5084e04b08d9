#include "companion/ui/relative_time.h"

#include <cmath>

namespace velmora::ui {

namespace {

QString ago(qint64 n, const char* unit) {
    return QStringLiteral("%1 %2%3 ago")
        .arg(n)
        .arg(QLatin1String(unit))
        .arg(n == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

QString relativeTimeText(Date then, Date now) {
    const double seconds = now.seconds - then.seconds;
    if (!std::isfinite(seconds) || seconds < 1)
        return QStringLiteral("now");
    constexpr double kMinute = 60, kHour = 3600, kDay = 86400;
    if (seconds < kMinute)
        return ago(qint64(seconds), "second");
    if (seconds < kHour)
        return ago(qint64(seconds / kMinute), "minute");
    if (seconds < kDay)
        return ago(qint64(seconds / kHour), "hour");
    const qint64 days = qint64(seconds / kDay);
    if (days == 1)
        return QStringLiteral("yesterday");
    if (days < 7)
        return ago(days, "day");
    if (days < 14)
        return QStringLiteral("last week");
    if (days < 30)
        return ago(days / 7, "week");
    if (days < 60)
        return QStringLiteral("last month");
    if (days < 365)
        return ago(days / 30, "month");
    if (days < 730)
        return QStringLiteral("last year");
    return ago(days / 365, "year");
}

}  // namespace velmora::ui
