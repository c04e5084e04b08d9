#pragma once
// Helpers for tests of the companion: options that keep a companion's files, settings and TLS
// identity in a test's folder with the link on 127.0.0.1, and a device the user has admitted.
// Thread: main (event loop) only.

#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>

#include "companion/core/companion.h"
#include "kit/link/testing/link_testing.h"

namespace velmora::testing {

// Files in dir/data, the identity in dir/identity, short link limits, the real time.
inline CompanionOptions companionOptions(const QTemporaryDir& dir) {
    CompanionOptions o;
    o.dataDirectory = dir.filePath(QStringLiteral("data"));
    o.hostName = QStringLiteral("Test Host");
    o.link = localOptions(dir.filePath(QStringLiteral("identity")));
    return o;
}

// The same with `clock` (read at each call, so a test can move it) as the companion's time.
inline CompanionOptions companionOptions(const QTemporaryDir& dir, const Date& clock) {
    CompanionOptions o = companionOptions(dir);
    o.clock = [&clock] { return clock; };
    return o;
}

// A device on the real link that asked, was allowed by the user, and is connected.
inline std::unique_ptr<TestDevice> admittedDevice(Companion& c, const QString& id) {
    auto device = std::make_unique<TestDevice>(c.link(), id);
    device->link->start();
    EXPECT_TRUE(waitUntil([&] {
        return std::any_of(c.requests().begin(), c.requests().end(),
                           [&](const KnownDevice& d) { return d.id == id.toStdString(); });
    }));
    c.allowRequest(id);
    EXPECT_TRUE(waitUntil([&] { return c.connectedIDs().contains(id) && device->connected(); }));
    return device;
}

}  // namespace velmora::testing
