/*
 * Drives the section through real clicks against a real watch whose settings live in a temporary
 * directory, and checks both directions: clicks change the settings, and events or outside changes
 * reach the boxes and the summary. The steps build on each other, from watching, to a program's
 * row, to its text, to Quiet.
 */
#include "companion/ui/notifications_section.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

namespace velmora::ui {
namespace {

// Skips hidden boxes because a replaced row stays a child of the section, with the same accessible
// names, until its deferred deletion runs.
QCheckBox* switchNamed(QWidget& section, const QString& accessibleName) {
    for (QCheckBox* box : section.findChildren<QCheckBox*>())
        if (box->isVisible() && box->accessibleName() == accessibleName)
            return box;
    return nullptr;
}

// The switches act on the watch and follow it; a program that notifies gets its row.
TEST(NotificationsSection, SwitchesFollowAndChangeTheWatch) {
    QTemporaryDir dir;
    NotificationWatchOptions options;
    options.settingsFile = dir.filePath(QStringLiteral("velmora.conf"));
    // Nothing creates this socket in the fresh directory, so no desktop bus takes part; the event
    // is handed to the watch directly below.
    options.busAddress = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus"));
    options.readDesktopDoNotDisturb = false;
    NotificationWatch watch(options);
    NotificationsSection section(watch);
    section.show();
    EXPECT_EQ(section.summary(), QStringLiteral("off"));
    auto* watching = section.findChild<QCheckBox*>(QStringLiteral("watchNotifications"));
    ASSERT_TRUE(watching);
    EXPECT_FALSE(watching->isChecked());
    watching->click();
    EXPECT_TRUE(watch.settings().notifications);
    EXPECT_EQ(section.summary(), QStringLiteral("0 programs shown"));

    WatchEvent event;
    event.id = 1;
    event.appName = "Mail";
    event.summary = "hello";
    watch.handle(event);
    QCheckBox* mail = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (mail = switchNamed(section, QStringLiteral("Show notifications of Mail"))); },
        5000));
    EXPECT_FALSE(mail->isChecked());
    mail->click();
    EXPECT_EQ(watch.settings().programs.at(0), (WatchedProgram{"Mail", true, false}));
    // The rows are made again; the new row shows once the loop turns.
    QCheckBox* text = nullptr;
    // The text box was built disabled while Mail was not allowed, so waiting for an enabled one
    // makes sure the rebuilt row is found.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            text = switchNamed(section, QStringLiteral("Show the text of notifications of Mail"));
            return text && text->isEnabled();
        },
        5000));
    text->click();
    EXPECT_EQ(watch.settings().programs.at(0), (WatchedProgram{"Mail", true, true}));
    EXPECT_EQ(section.summary(), QStringLiteral("1 program shown"));

    // A change from elsewhere (the command line) shows at once.
    ASSERT_TRUE(watch.setQuiet(true));
    // No waiting here: the switches follow settingsChanged() directly, and only the rows go
    // through the timer.
    EXPECT_TRUE(section.findChild<QCheckBox*>(QStringLiteral("quiet"))->isChecked());
    EXPECT_EQ(section.summary(), QStringLiteral("Quiet"));
}

}  // namespace
}  // namespace velmora::ui
