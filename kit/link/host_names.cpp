#include "kit/link/host_names.h"

#include <QFile>
#include <QSysInfo>

namespace velmora {

QString prettyHostName(const QString& fallback) {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        while (!info.atEnd()) {
            const QString line = QString::fromUtf8(info.readLine(4096)).trimmed();
            if (!line.startsWith(QStringLiteral("PRETTY_HOSTNAME=")))
                continue;
            QString value = line.mid(16);
            if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
                value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return value;
        }
    }
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? fallback : host;
}

std::optional<HostAndPort> parseHostAndPort(const QString& text) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    bool portOk = false;
    const uint port = text.mid(colon + 1).toUInt(&portOk);
    QString address = text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']'))) {
        address = address.mid(1, address.size() - 2);
    } else if (address.contains(QLatin1Char(':'))) {
        return std::nullopt;  // an IPv6 address needs its brackets: "fe80::1" has no port
    }
    if (address.isEmpty() || !portOk || port == 0 || port > 65535)
        return std::nullopt;
    return HostAndPort{address, static_cast<quint16>(port)};
}

std::optional<HostAndPort> parseHostOption(const QString& value, QString* error) {
    auto given = parseHostAndPort(value);
    if (!given) {
        *error = QStringLiteral("--host wants ADDR:PORT with a port from 1 to 65535, not \"") +
                 value + QLatin1Char('"');
    }
    return given;
}

}  // namespace velmora
