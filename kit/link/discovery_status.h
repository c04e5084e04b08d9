#pragma once
// How DNS-SD stands for one side of the link: the host's advertising or the device's browsing.
// Thread: any; plain value.

#include <QString>

namespace velmora {

struct DiscoveryStatus {
    enum class State {
        Off,       // not used: a host told not to advertise, a device given its host
        Starting,  // waiting for the mDNS daemon's first answer
        Working,   // host: advertised under `name`; device: browsing
        Failed,    // no daemon, a lost daemon or a refused record (`reason`); tried again by itself
    };
    State state = State::Off;
    QString reason;  // Failed: the daemon's words ("Daemon not running")
    QString name;    // host, Working: the name published (the daemon's alternative on a collision)

    bool operator==(const DiscoveryStatus&) const = default;
};

}  // namespace velmora
