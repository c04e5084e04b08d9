#pragma once
// Helpers for tests of the companion: the deck owner with its store, device admission and a
// host link on 127.0.0.1, all kept in a test's folder, and a device the user has admitted.
// Thread: main (event loop) only.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <memory>

#include "companion/core/companion.h"
#include "companion/core/companion_store.h"
#include "companion/core/device_admission.h"
#include "companion/core/device_link.h"
#include "kit/link/program_folders.h"
#include "kit/link/testing/link_testing.h"

namespace velmora::testing {

// A clock that reads `clock` at each call, so that a test can move it.
inline std::function<Date()> clockOf(const Date& clock) {
    return [&clock] { return clock; };
}

// The companion's parts as the application wires them: files in dir/data, the link's identity
// in dir/identity, short link limits, started unless told otherwise.
struct CompanionRig {
    explicit CompanionRig(
        const QTemporaryDir& dir, std::function<Date()> clock = [] { return Date::now(); },
        bool started = true, std::optional<PeerLinkOptions> linkOptions = {})
        : store(dir.filePath(QStringLiteral("data"))),
          link(PeerLink::Role::Host, QStringLiteral("Test Host"),
               linkOptions.value_or(localOptions(dir.filePath(QStringLiteral("identity"))))),
          admission(store, AdmissionOptions{clock}),
          companion(store, admission, link, CompanionOptions{clock}) {
        if (started)
            companion.start();
    }

    CompanionStore store;
    PeerLink link;
    DeviceAdmission admission;
    Companion companion;
    DeviceLinkWiring wiring{link, admission, companion};
};

// A device on the real link that asked, was allowed by the user, and is connected. The request
// can be allowed once the code exchange made its code, the invitation after the first.
inline std::unique_ptr<TestDevice> admittedDevice(CompanionRig& rig, const QString& id) {
    auto device = std::make_unique<TestDevice>(rig.link, id);
    device->link->start();
    EXPECT_TRUE(waitUntil([&] {
        const auto& requests = rig.admission.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const KnownDevice& d) {
            return d.id == id.toStdString() && !d.verificationCode.empty();
        });
    }));
    EXPECT_TRUE(rig.admission.allowRequest(id));
    EXPECT_TRUE(waitUntil(
        [&] { return rig.admission.connectedIDs().contains(id) && device->connected(); }));
    return device;
}

// A test with its own folder, a clock it moves by hand, no settings, and the companion's files
// at hand.
class CompanionFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Settings live under XDG_CONFIG_HOME; each test starts from none.
        QSettings(companionSettingsFile(), QSettings::IniFormat).clear();
    }

    std::unique_ptr<CompanionRig> start() {
        return std::make_unique<CompanionRig>(dir, clockOf(clock));
    }

    QString dataDir() const { return dir.filePath(QStringLiteral("data")); }
    QString path(const char* name) const {
        return dataDir() + QLatin1Char('/') + QLatin1String(name);
    }
    bool exists(const char* name) const { return QFile::exists(path(name)); }
    std::string read(const char* name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    void write(const char* name, const std::string& text) {
        QDir().mkpath(dataDir());
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }

    QTemporaryDir dir;
    Date clock{1797403578};
};

}  // namespace velmora::testing
