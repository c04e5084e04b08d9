// The task, device and request rows against a real companion: what each shows in every state,
// and that its buttons change the companion.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include "companion/ui/device_request_row.h"
#include "companion/ui/device_row.h"
#include "companion/ui/task_row.h"
#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/ui_style.h"
#include "kit/model/task_op.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;

void hover(QWidget* row, bool in) {
    if (in) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(row, &leave);
    }
}

Uuid addTask(Companion& c, const std::string& title) {
    const Uuid id = Uuid::random();
    c.applyOps({TaskOp::Add{id, title, false, c.now()}});
    return id;
}

TEST(TaskRow, OpenAndDoneTasksAndTheirMark) {
    CompanionFixture f;
    const Uuid id = addTask(*f, "Water the plants");
    TaskRow row(*f);
    row.resize(330, 40);
    row.show();
    row.setTask(*f->state().task(id), false);
    EXPECT_EQ(row.doneButton()->toolTip(), QStringLiteral("Mark done"));
    EXPECT_FALSE(row.titleLabel()->font().strikeOut());

    QTest::mouseClick(row.doneButton(), Qt::LeftButton);
    ASSERT_TRUE(f->state().task(id)->done);
    row.setTask(*f->state().task(id), false);
    EXPECT_EQ(row.doneButton()->toolTip(), QStringLiteral("Mark not done"));
    EXPECT_EQ(row.doneButton()->accessibleName(), QStringLiteral("Mark not done"));
    EXPECT_TRUE(row.titleLabel()->font().strikeOut());
    EXPECT_EQ(row.titleLabel()->palette().color(QPalette::WindowText),
              secondaryColor(row.palette()));

    // Pressing the mark again reopens the task.
    QTest::mouseClick(row.doneButton(), Qt::LeftButton);
    EXPECT_FALSE(f->state().task(id)->done);
}

// A title of several lines shows two at most, like a long title that wraps; its line breaks
// used to show every line. (Stored titles fold their line breaks; the row holds to two lines
// whatever it is given.)
TEST(TaskRow, TitleWithLineBreaksIsCutToTwoLines) {
    CompanionFixture f;
    const Uuid id = addTask(*f, "x");
    DeckTask task = *f->state().task(id);
    task.title = "Buy milk\nand bread\nand eggs\nand tea";
    TaskRow row(*f);
    row.resize(330, 40);
    row.show();
    row.setTask(task, false);
    const QString shown = row.titleLabel()->text();
    EXPECT_EQ(shown.count(QLatin1Char('\n')), 1) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Buy milk\nand bread"))) << shown.toStdString();
    EXPECT_FALSE(row.titleLabel()->toolTip().isEmpty());
    const int lineHeight = QFontMetrics(row.titleLabel()->font()).lineSpacing();
    EXPECT_LE(row.titleLabel()->heightForWidth(row.titleLabel()->width()), 2 * lineHeight + 2);
    EXPECT_EQ(elideToLines(QStringLiteral("one\ntwo"), row.titleLabel()->font(), 300, 2),
              QStringLiteral("one\ntwo"));
    EXPECT_EQ(elideToLines(QStringLiteral("one\r\ntwo\nthree"), row.titleLabel()->font(), 0, 2)
                  .count(QLatin1Char('\n')),
              1);
}

TEST(TaskRow, HoverShowsShowAndDeleteButNeverShowForTheCurrentTask) {
    CompanionFixture f;
    const Uuid id = addTask(*f, "Call the dentist");
    TaskRow row(*f);
    row.show();
    row.setTask(*f->state().task(id), false);
    EXPECT_FALSE(row.showButton()->isVisible());
    EXPECT_FALSE(row.deleteButton()->isVisible());
    EXPECT_FALSE(row.onDisplayLabel()->isVisible());

    hover(&row, true);
    EXPECT_TRUE(row.hovering());
    EXPECT_TRUE(row.showButton()->isVisible());
    EXPECT_TRUE(row.deleteButton()->isVisible());
    EXPECT_EQ(row.deleteButton()->toolTip(), QStringLiteral("Delete"));
    QTest::mouseClick(row.showButton(), Qt::LeftButton);
    EXPECT_EQ(f->state().currentID, id);

    row.setTask(*f->state().task(id), true);
    EXPECT_TRUE(row.onDisplayLabel()->isVisible());
    EXPECT_EQ(row.onDisplayLabel()->text(), QStringLiteral("ON DISPLAY"));
    EXPECT_FALSE(row.showButton()->isVisible());
    EXPECT_TRUE(row.deleteButton()->isVisible());

    hover(&row, false);
    EXPECT_FALSE(row.deleteButton()->isVisible());
    EXPECT_TRUE(row.onDisplayLabel()->isVisible());

    hover(&row, true);
    QTest::mouseClick(row.deleteButton(), Qt::LeftButton);
    EXPECT_TRUE(f->state().tasks().empty());
}

TEST(TaskRow, ALongTitleIsCutToTwoLines) {
    const QFont font;
    const QString title = QStringLiteral(
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
        "fifteen sixteen seventeen eighteen nineteen twenty");
    const int width = QFontMetrics(font).horizontalAdvance(QStringLiteral("one two three four"));
    const QString cut = elideToLines(title, font, width, 2);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    QTextLayout layout(cut, font);
    layout.beginLayout();
    int lines = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(elideToLines(QStringLiteral("short"), font, width, 2), QStringLiteral("short"));
}

TEST(DeviceRow, StatusTextInEveryState) {
    const Date now{1'800'000'000.0};
    struct Case {
        const char* name;
        KnownDevice device;
        bool connected;
        const char* status;
    };
    const Case cases[] = {
        {"refused, even while a session lingers", {"a", "A", false, now, {}}, true, "Disconnected"},
        {"connected, whatever its last sighting",
         {"a", "A", true, Date{now.seconds - 9e5}, {}},
         true,
         "Connected"},
        {"never seen", {"a", "A", true, std::nullopt, {}}, false, "Not connected"},
        {"seen five minutes ago",
         {"a", "A", true, Date{now.seconds - 300}, {}},
         false,
         "Last seen 5 minutes ago"},
        {"seen yesterday",
         {"a", "A", true, Date{now.seconds - 90000}, {}},
         false,
         "Last seen yesterday"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceRow::statusText(c.device, c.connected, now), QString::fromUtf8(c.status));
    }
}

TEST(DeviceRow, DisconnectReconnectAndForget) {
    CompanionFixture f({KnownDevice{"desk", "Desk", true, std::nullopt, std::nullopt}});
    DeviceRow row(f.devices());
    row.show();
    auto sync = [&] {
        if (!f.devices().knownDevices().empty())
            row.setDevice(f.devices().knownDevices().front(),
                          f.devices().connectedIDs().contains(QStringLiteral("desk")), f->now());
    };
    sync();
    EXPECT_EQ(row.nameLabel()->text(), QStringLiteral("Desk"));
    EXPECT_EQ(row.statusLabel()->text(), QStringLiteral("Not connected"));
    EXPECT_EQ(row.dotColor(), withOpacity(secondaryColor(row.palette()), 0.35));
    EXPECT_EQ(row.actionButton()->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(row.actionButton()->toolTip(),
              QStringLiteral("Drop this device and keep it out until you reconnect it"));
    EXPECT_EQ(row.forgetButton()->accessibleName(), QStringLiteral("Forget Desk"));
    EXPECT_EQ(row.forgetButton()->toolTip(),
              QStringLiteral("Forget this device; it will have to be allowed again"));

    // The forget mark comes forward while the pointer is over the row.
    const qint64 quiet = row.forgetButton()->icon().cacheKey();
    hover(&row, true);
    EXPECT_TRUE(row.hovering());
    EXPECT_NE(row.forgetButton()->icon().cacheKey(), quiet);
    hover(&row, false);

    QTest::mouseClick(row.actionButton(), Qt::LeftButton);
    ASSERT_FALSE(f.devices().knownDevices().front().allowed);
    sync();
    EXPECT_EQ(row.statusLabel()->text(), QStringLiteral("Disconnected"));
    EXPECT_EQ(row.actionButton()->text(), QStringLiteral("Reconnect"));
    EXPECT_EQ(row.actionButton()->toolTip(), QStringLiteral("Let this device back in"));

    QTest::mouseClick(row.actionButton(), Qt::LeftButton);
    EXPECT_TRUE(f.devices().knownDevices().front().allowed);

    QTest::mouseClick(row.forgetButton(), Qt::LeftButton);
    EXPECT_TRUE(f.devices().knownDevices().empty());
}

TEST(DeviceRow, AConnectedDeviceHasAnOrangeDot) {
    CompanionFixture f({KnownDevice{"desk", "Desk", true, Date{1.0}, std::nullopt}});
    f.invite("desk", "Desk");
    ASSERT_TRUE(f.devices().connectedIDs().contains(QStringLiteral("desk")));
    DeviceRow row(f.devices());
    row.setDevice(f.devices().knownDevices().front(), true, f->now());
    EXPECT_EQ(row.statusLabel()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(row.dotColor(), orange());
}

TEST(DeviceRequestRow, AsksAndAnswers) {
    CompanionFixture f;
    f.invite("k1", "Kitchen");
    f.invite("o1", "Office");
    ASSERT_EQ(f.devices().requests().size(), 2u);
    DeviceRequestRow kitchen(f.devices()), office(f.devices());
    kitchen.setRequest(f.devices().requests()[0]);
    office.setRequest(f.devices().requests()[1]);
    EXPECT_EQ(kitchen.textLabel()->text(), QStringLiteral("Allow \u201CKitchen\u201D?"));
    EXPECT_EQ(kitchen.accessibleName(),
              QStringLiteral("Kitchen wants to connect, code ") +
                  QString::fromStdString(f.devices().requests()[0].verificationCode));

    QTest::mouseClick(kitchen.allowButton(), Qt::LeftButton);
    ASSERT_EQ(f.devices().knownDevices().size(), 1u);
    EXPECT_TRUE(f.devices().knownDevices()[0].allowed);
    QTest::mouseClick(office.denyButton(), Qt::LeftButton);
    EXPECT_TRUE(f.devices().requests().empty());
    ASSERT_EQ(f.devices().knownDevices().size(), 2u);
    EXPECT_FALSE(f.devices().knownDevices()[1].allowed);
}

TEST(DeviceRequestRow, ShowsTheVerificationCodeToCompareWithTheDisplay) {
    CompanionFixture f;
    DeviceRequestRow row(f.devices());
    row.setRequest(KnownDevice{"k1", "Kitchen", false, Date{1.0}, std::nullopt, "304 898"});
    EXPECT_EQ(row.textLabel()->text(), QStringLiteral("Allow \u201CKitchen\u201D?"));
    EXPECT_EQ(row.codeLabel()->text(), QStringLiteral("Code 304 898"));
    EXPECT_FALSE(row.codeLabel()->isHidden());
    EXPECT_EQ(row.accessibleName(), QStringLiteral("Kitchen wants to connect, code 304 898"));
    EXPECT_TRUE(row.allowButton()->isEnabled());
    // Before the display sent its part of the exchange there is no code, and nothing to allow;
    // a display that cannot make one must be updated.
    row.setRequest(KnownDevice{"k2", "Hall", false, Date{1.0}, std::nullopt, ""});
    EXPECT_EQ(row.codeLabel()->text(), QStringLiteral("Waiting for the display's code"));
    EXPECT_FALSE(row.allowButton()->isEnabled());
    EXPECT_EQ(row.accessibleName(),
              QStringLiteral("Hall wants to connect, Waiting for the display's code"));
    KnownDevice old{"k3", "Old", false, Date{1.0}, std::nullopt, ""};
    old.needsUpdate = true;
    row.setRequest(old);
    EXPECT_EQ(row.codeLabel()->text(),
              QStringLiteral("Update this display: it cannot show a code to compare"));
    EXPECT_FALSE(row.allowButton()->isEnabled());

    KnownDevice second{"k1", "Kitchen", false, Date{1.0}, std::nullopt, "1234 5678"};
    second.secondClaim = true;
    row.setRequest(second);
    EXPECT_EQ(row.textLabel()->text(), QStringLiteral("Allow \u201CKitchen\u201D?"));
    EXPECT_EQ(row.codeLabel()->text(), QStringLiteral("Code 1234 5678  (second claim to this id)"));
    EXPECT_EQ(row.accessibleName(),
              QStringLiteral("Kitchen wants to connect, code 1234 5678, second claim to this id"));
}

}  // namespace
}  // namespace velmora::ui
