#pragma once
// How this computer is named on the local network, and how a person names a host to connect to.
// Thread: any.
// Failure: parseHostAndPort() and parseHostOption() are absent for anything but ADDR:PORT with a
// port from 1 to 65535.

#include <QString>
#include <optional>

namespace velmora {

// The pretty host name from /etc/machine-info (PRETTY_HOSTNAME, quotes taken off), else the
// kernel's host name, else `fallback`.
QString prettyHostName(const QString& fallback);

struct HostAndPort {
    QString address;  // without the brackets of "[::1]:7879"
    quint16 port = 0;
};

// "192.0.2.10:7879", "desk.local:7879" or "[::1]:7879".
std::optional<HostAndPort> parseHostAndPort(const QString& text);

// The value of a program's --host option; when it is not ADDR:PORT, *error says so to the person
// who typed it.
std::optional<HostAndPort> parseHostOption(const QString& value, QString* error);

}  // namespace velmora
