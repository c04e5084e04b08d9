#pragma once
// "Last seen" times in English words: "now", "5 minutes ago", "yesterday", "last week",
// "3 months ago". Named forms for one unit back (yesterday, last week, last month, last year);
// a time in the future reads "now".
// Thread: any; pure function.

#include <QString>

#include "kit/model/date.h"

namespace velmora::ui {

QString relativeTimeText(Date then, Date now);

}  // namespace velmora::ui
