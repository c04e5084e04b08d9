#pragma once
// The logging category of spoken requests and agent runs, "velmora.voice", on at info level.
// Values that may hold what the user said print as "<private>" unless the environment has
// VELMORA_LOG_PRIVATE=1.
// Thread: any.

#include <QLoggingCategory>
#include <QString>

namespace velmora {

Q_DECLARE_LOGGING_CATEGORY(lcVoice)

// `value` itself when private logging is on, otherwise "<private>".
QString privateForLog(const QString& value);

}  // namespace velmora
