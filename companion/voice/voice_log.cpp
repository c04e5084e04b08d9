#include "companion/voice/voice_log.h"

namespace velmora {

Q_LOGGING_CATEGORY(lcVoice, "velmora.voice", QtInfoMsg)

QString privateForLog(const QString& value) {
    if (qEnvironmentVariable("VELMORA_LOG_PRIVATE") == QLatin1String("1"))
        return value;
    return QStringLiteral("<private>");
}

}  // namespace velmora
