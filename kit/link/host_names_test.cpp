#include "kit/link/host_names.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(HostNames, AddressAndPortAsAPersonTypesThem) {
    struct Case {
        const char* text;
        const char* address;  // null: refused
        quint16 port;
    };
    for (const Case c : {
             Case{"192.0.2.10:7879", "192.0.2.10", 7879},
             Case{"desk.local:1", "desk.local", 1},
             Case{"[::1]:65535", "::1", 65535},
             Case{"[fe80::1%eth0]:7879", "fe80::1%eth0", 7879},
             Case{"fe80::1", nullptr, 0},  // an IPv6 address without brackets has no port
             Case{"::1:7879", nullptr, 0},
             Case{"desk.local", nullptr, 0},
             Case{"desk.local:", nullptr, 0},
             Case{":7879", nullptr, 0},
             Case{"[]:7879", nullptr, 0},
             Case{"desk:0", nullptr, 0},
             Case{"desk:65536", nullptr, 0},
             Case{"desk:-1", nullptr, 0},
             Case{"desk:80x", nullptr, 0},
         }) {
        const auto got = parseHostAndPort(QString::fromUtf8(c.text));
        if (!c.address) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->address, QString::fromUtf8(c.address)) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }

    QString error;
    EXPECT_FALSE(parseHostOption(QStringLiteral("desk"), &error));
    EXPECT_EQ(error,
              QStringLiteral("--host wants ADDR:PORT with a port from 1 to 65535, not \"desk\""));
}

}  // namespace
}  // namespace velmora
