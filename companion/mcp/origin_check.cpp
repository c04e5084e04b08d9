#include "companion/mcp/origin_check.h"

#include <QString>
#include <QUrl>

namespace velmora {

bool isLoopbackOrigin(std::string_view origin) {
    const QUrl url(QString::fromUtf8(origin.data(), static_cast<qsizetype>(origin.size())),
                   QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    return host == u"127.0.0.1" || host == u"localhost" || host == u"::1";
}

}  // namespace velmora
