#include "companion/desktop/request_notifier.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>

#include "companion/desktop/testing/private_bus.h"

namespace velmora {
namespace {

using testing::PrivateBus;
using testing::RecordingNotificationService;

// A notifier and a recording notification service on a private bus of their own.
class RequestNotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        service =
            std::make_unique<RecordingNotificationService>(bus.connect(QStringLiteral("service")));
        ASSERT_TRUE(service->isRegistered());
        notifier = std::make_unique<RequestNotifier>(bus.connect(QStringLiteral("companion")));
    }
    bool waitForNotifications(int count) {
        return QTest::qWaitFor([&] { return service->notifications.size() >= count; }, 5000);
    }
    bool waitForClosed(int count) {
        return QTest::qWaitFor([&] { return service->closed.size() >= count; }, 5000);
    }
    // A round trip to the service on the notifier's connection. The service answers in order,
    // and answers reach the notifier in order, so afterwards every call the notifier made
    // before has been handled by the service and its answer by the notifier.
    void syncWithNotifier() {
        QDBusConnection companion(QStringLiteral("companion"));
        QDBusPendingCallWatcher watcher(companion.asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"))));
        QSignalSpy finished(&watcher, &QDBusPendingCallWatcher::finished);
        ASSERT_TRUE(watcher.isFinished() || finished.wait(5000));
        QCoreApplication::processEvents();
    }

    PrivateBus bus;
    std::unique_ptr<RecordingNotificationService> service;
    std::unique_ptr<RequestNotifier> notifier;
};

const RequestNotice kKitchen{QStringLiteral("DEV-KITCHEN"), QStringLiteral("Kitchen"), {}};
const RequestNotice kDesk{QStringLiteral("DEV-DESK"), QStringLiteral("Desk"), {}};

TEST_F(RequestNotifierTest, NotifiesEachRequestOnceWithAllowAndDeny) {
    notifier->setRequests({kKitchen});
    ASSERT_TRUE(waitForNotifications(1));
    const auto& shown = service->notifications.front();
    EXPECT_EQ(shown.appName, QStringLiteral("Velmora"));
    EXPECT_EQ(shown.appIcon, QStringLiteral("velmora"));
    EXPECT_EQ(shown.summary, QStringLiteral("“Kitchen” wants to connect"));
    EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("allow"), QStringLiteral("Allow"),
                                          QStringLiteral("deny"), QStringLiteral("Deny")}));
    EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("velmora"));

    // The same request again, now beside a new one: only the new one is notified.
    notifier->setRequests({kKitchen, kDesk});
    ASSERT_TRUE(waitForNotifications(2));
    notifier->setRequests({kKitchen, kDesk});
    syncWithNotifier();
    ASSERT_EQ(service->notifications.size(), 2);
    EXPECT_EQ(service->notifications.at(1).summary, QStringLiteral("“Desk” wants to connect"));
}

TEST_F(RequestNotifierTest, PressingAllowOrDenyAsksForThatRequest) {
    notifier->setRequests({kKitchen, kDesk});
    ASSERT_TRUE(waitForNotifications(2));
    // Let the notifier learn the notification ids before the user can press anything.
    syncWithNotifier();
    QSignalSpy allowed(notifier.get(), &RequestNotifier::allowRequested);
    QSignalSpy denied(notifier.get(), &RequestNotifier::denyRequested);

    service->invokeAction(service->notifications.at(0).id, QStringLiteral("allow"));
    ASSERT_TRUE(allowed.wait(5000));
    EXPECT_EQ(allowed.at(0).at(0).toString(), kKitchen.id);

    service->invokeAction(service->notifications.at(1).id, QStringLiteral("deny"));
    ASSERT_TRUE(denied.wait(5000));
    EXPECT_EQ(denied.at(0).at(0).toString(), kDesk.id);
    EXPECT_EQ(allowed.count(), 1);

    // The dismissed notification does not come back while its request still waits.
    notifier->setRequests({kKitchen, kDesk});
    syncWithNotifier();
    EXPECT_EQ(service->notifications.size(), 2);
}

TEST_F(RequestNotifierTest, WithdrawsTheNotificationOfADecidedRequest) {
    notifier->setRequests({kKitchen, kDesk});
    ASSERT_TRUE(waitForNotifications(2));
    syncWithNotifier();
    notifier->setRequests({kDesk});
    ASSERT_TRUE(waitForClosed(1));
    EXPECT_EQ(service->closed, (QList<uint>{service->notifications.at(0).id}));

    // Withdrawn while the server has not answered yet: closed once the id is known.
    const RequestNotice brief{QStringLiteral("DEV-BRIEF"), QStringLiteral("Brief"), {}};
    notifier->setRequests({kDesk, brief});
    notifier->setRequests({kDesk});
    ASSERT_TRUE(waitForNotifications(3));
    ASSERT_TRUE(waitForClosed(2));
    EXPECT_EQ(service->closed.at(1), service->notifications.at(2).id);
}

// Some servers report a notification "expired" when it leaves the screen for their list of
// earlier ones, where it can still be pressed: it is still withdrawn when its request goes.
TEST_F(RequestNotifierTest, AnExpiredNotificationIsStillWithdrawnWithItsRequest) {
    notifier->setRequests({kKitchen, kDesk});
    ASSERT_TRUE(waitForNotifications(2));
    syncWithNotifier();
    const uint kitchen = service->notifications.at(0).id;
    service->expire(kitchen);
    syncWithNotifier();
    QSignalSpy allowed(notifier.get(), &RequestNotifier::allowRequested);
    service->invokeAction(kitchen, QStringLiteral("allow"));
    ASSERT_TRUE(allowed.wait(5000));
    EXPECT_EQ(allowed.at(0).at(0).toString(), kKitchen.id);

    // Expired again, then decided elsewhere: withdrawn. Dismissed (above): nothing to withdraw.
    const uint desk = service->notifications.at(1).id;
    service->expire(desk);
    syncWithNotifier();
    notifier->setRequests({});
    ASSERT_TRUE(waitForClosed(1));
    syncWithNotifier();
    EXPECT_EQ(service->closed, (QList<uint>{desk}));
}

// The companion stops: every notification goes, one whose Notify is still under way included,
// and none comes after.
TEST_F(RequestNotifierTest, WithdrawsEveryNotificationWhenTheCompanionStops) {
    notifier->setRequests({kKitchen, kDesk});
    ASSERT_TRUE(waitForNotifications(2));
    syncWithNotifier();
    const RequestNotice late{QStringLiteral("DEV-LATE"), QStringLiteral("Late"), {}};
    notifier->setRequests({kKitchen, kDesk, late});
    notifier->withdrawAll(std::chrono::seconds(30));
    ASSERT_EQ(service->notifications.size(), 3);
    QList<uint> closed = service->closed;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (QList<uint>{service->notifications.at(0).id, service->notifications.at(1).id,
                                   service->notifications.at(2).id}));

    notifier->setRequests({kKitchen});
    syncWithNotifier();
    EXPECT_EQ(service->notifications.size(), 3);
}

TEST_F(RequestNotifierTest, BoundsNamesAndTheNumberOfNotifications) {
    const QString longName = QStringLiteral("Evil\nName\u202E") + QString(200, QLatin1Char('x'));
    QList<RequestNotice> many{{QStringLiteral("DEV-LONG"), longName, {}}};
    for (int i = 0; i < 20; ++i)
        many.append({QStringLiteral("DEV-%1").arg(i), QStringLiteral("Display %1").arg(i), {}});
    notifier->setRequests(many);
    ASSERT_TRUE(waitForNotifications(RequestNotifier::kMaxNotifications));
    syncWithNotifier();
    EXPECT_EQ(service->notifications.size(), RequestNotifier::kMaxNotifications);
    const QString summary = service->notifications.front().summary;
    EXPECT_FALSE(summary.contains(QLatin1Char('\n')));
    EXPECT_FALSE(summary.contains(QChar(0x202E)));
    EXPECT_TRUE(summary.startsWith(QStringLiteral("“Evil Name xxx")));
    EXPECT_LE(summary.size(), RequestNotifier::kMaxNameLength + 20);
}

// The code to compare with the display's is in the body; the same id with another code (another
// certificate asking after the first request went) is another request with a notification of
// its own.
TEST_F(RequestNotifierTest, ShowsTheVerificationCodeOfEachRequest) {
    const RequestNotice desk{QStringLiteral("DEV-DESK"), QStringLiteral("Desk"),
                             QStringLiteral("304 898")};
    notifier->setRequests({desk});
    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_TRUE(service->notifications.front().body.contains(QStringLiteral("code 304 898")))
        << service->notifications.front().body.toStdString();
    syncWithNotifier();

    RequestNotice other = desk;
    other.code = QStringLiteral("111 222");
    notifier->setRequests({other});
    ASSERT_TRUE(waitForNotifications(2));
    ASSERT_TRUE(waitForClosed(1));
    EXPECT_EQ(service->closed.front(), service->notifications.front().id);
    EXPECT_TRUE(service->notifications.at(1).body.contains(QStringLiteral("code 111 222")));
}

// Two certificates asking as one id at once: two notifications, the later marked as a second
// claim, and each action names its request by id and code.
TEST_F(RequestNotifierTest, TwoClaimsToOneIdAreTwoNotifications) {
    const RequestNotice first{QStringLiteral("DEV-DESK"), QStringLiteral("Desk"),
                              QStringLiteral("1111 2222")};
    const RequestNotice second{QStringLiteral("DEV-DESK"), QStringLiteral("Desk"),
                               QStringLiteral("3333 4444"), true};
    notifier->setRequests({first, second});
    ASSERT_TRUE(waitForNotifications(2));
    EXPECT_EQ(service->notifications.at(0).summary, QStringLiteral("“Desk” wants to connect"));
    EXPECT_EQ(service->notifications.at(1).summary,
              QStringLiteral("“Desk” wants to connect (second claim to its id)"));
    syncWithNotifier();
    QSignalSpy allowed(notifier.get(), &RequestNotifier::allowRequested);
    service->invokeAction(service->notifications.at(1).id, QStringLiteral("allow"));
    ASSERT_TRUE(allowed.wait(5000));
    EXPECT_EQ(allowed.at(0).at(0).toString(), first.id);
    EXPECT_EQ(allowed.at(0).at(1).toString(), second.code);
}

// Without a notification service (a bus where nobody owns the name) nothing fails, and the
// trouble is logged once, not once per request.
TEST(RequestNotifierWithoutService, KeepsGoingAndLogsOnce) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    static int logged = 0;
    logged = 0;
    const auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString&) {
            if (QLatin1String(context.category) == QLatin1String("velmora.desktop.notifications"))
                ++logged;
        });
    {
        RequestNotifier notifier(bus.connect(QStringLiteral("lonely")));
        notifier.setRequests({kKitchen});
        notifier.setRequests({kKitchen, kDesk});
        EXPECT_TRUE(QTest::qWaitFor([] { return logged > 0; }, 5000));
        QTest::qWait(200);
        notifier.setRequests({});
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace velmora
