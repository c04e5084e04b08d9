/*
 * Runs the real dialog and a real Updater against the loopback server and compares what the dialog
 * shows with the expected sentences. Each test sets the server's answer, starts a check or hands
 * over an update, and reads the dialog's test accessors. Clicks on the download button end in
 * UrlCatcher, which the fixture installs as the handler for https addresses, so no browser opens.
 */
#include "companion/desktop/update_dialog.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "companion/desktop/testing/updater_testing.h"

namespace velmora {
namespace {

using testing::feedJson;
using testing::FeedServer;
using testing::loopbackOptions;

// Takes the place of the browser: records the addresses the dialog asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public Q_SLOTS:
    // Qt calls this by name through the meta-object, so it must stay a slot called "open" that
    // takes a QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

class UpdateDialogTest : public ::testing::Test {
  protected:
    // The URL handler is registered for the whole process, so TearDown() has to remove it before
    // the catcher is destroyed with the fixture.
    void SetUp() override {
        ASSERT_TRUE(server.isListening());
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    // Opens the dialog's check and waits for the result to be shown.
    void checkIn(UpdateDialog& dialog, Updater& updater) {
        // The spy exists before the check starts, so the result cannot slip past it. wait()
        // returns once the emission is over, when directly connected receivers have run too. A
        // failed ASSERT leaves this helper but not the calling test.
        QSignalSpy finished(&updater, &Updater::checkFinished);
        dialog.checkNow();
        EXPECT_TRUE(dialog.isVisible());
        ASSERT_TRUE(finished.wait(10000));
    }

    FeedServer server;
    QTemporaryDir dir;
    UrlCatcher catcher;
};

TEST_F(UpdateDialogTest, ShowsANewerVersionWithItsNotesAndOpensItsPage) {
    server.respond(200, feedJson(QStringLiteral("2.0"), QStringLiteral("https://example.org/get"),
                                 QStringLiteral("<a href=\"x\">Plain</a> text")));
    Updater updater(loopbackOptions(server, dir));
    UpdateDialog dialog(updater);
    QSignalSpy finished(&updater, &Updater::checkFinished);
    // The server shares this thread, so it cannot answer until wait() runs the event loop. That
    // makes the busy state below certain to be seen, however fast the answer is.
    dialog.checkNow();
    EXPECT_TRUE(dialog.isBusy());
    EXPECT_EQ(dialog.statusText(), QStringLiteral("Checking for updates…"));
    EXPECT_FALSE(dialog.isDownloadButtonShown());
    ASSERT_TRUE(finished.wait(10000));

    EXPECT_FALSE(dialog.isBusy());
    // Just the start is compared, because the release date follows in the same text.
    EXPECT_TRUE(dialog.statusText().startsWith(
        QStringLiteral("Velmora 2.0 is available. You have 1.0.\nReleased on ")));
    // Notes from the feed are shown as they are, never read as markup.
    EXPECT_EQ(dialog.notesText(), QStringLiteral("<a href=\"x\">Plain</a> text"));
    ASSERT_TRUE(dialog.isDownloadButtonShown());
    QTest::mouseClick(dialog.downloadButton(), Qt::LeftButton);
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.front(), QUrl(QStringLiteral("https://example.org/get")));
}

// The answer to a reminder shows what the scheduled check found, without asking the server.
TEST_F(UpdateDialogTest, ShowsARemindedUpdateWithoutCheckingAgain) {
    Updater updater(loopbackOptions(server, dir));
    UpdateDialog dialog(updater);
    dialog.showUpdate({QStringLiteral("1.2"), QDate(2027, 1, 15),
                       QUrl(QStringLiteral("https://example.org/1.2")), QStringLiteral("Notes")});
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.isBusy());
    EXPECT_TRUE(
        dialog.statusText().startsWith(QStringLiteral("Velmora 1.2 is available. You have 1.0.")));
    EXPECT_EQ(dialog.notesText(), QStringLiteral("Notes"));
    QTest::mouseClick(dialog.downloadButton(), Qt::LeftButton);
    EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl(QStringLiteral("https://example.org/1.2"))}));
    // Scheduled checks are off in these options, so a request could have come only from the dialog
    // or its Updater reacting to showUpdate().
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(UpdateDialogTest, ShowsUpToDateFailuresAndTheMissingFeedInWords) {
    // When configured is false the feed address is cleared, and status and body play no part in
    // the result.
    struct Case {
        const char* name;
        bool configured;
        int status;
        QByteArray body;
        QString text;
    };
    // The feed's 1.0.0 equals the running 1.0 once trailing zeros are dropped, and the sentence
    // names the running version as written. With 404 the status decides the text, so the body "{}"
    // is not parsed.
    const Case cases[] = {
        {"up to date", true, 200, feedJson(QStringLiteral("1.0.0")),
         QStringLiteral("Velmora 1.0 is up to date.")},
        {"failed", true, 404, "{}",
         QStringLiteral("Could not check for updates: the update server answered with status "
                        "404.")},
        {"no feed",
         false,
         200,
         {},
         QStringLiteral("This Velmora has no update feed, so it does not look for updates itself. "
                        "A package you built is updated by building a newer one from the source "
                        "and installing it; a package from a repository is updated by your "
                        "package manager.")},
    };
    // Each round builds a fresh Updater and dialog, so no text or button state carries over. They
    // share one settings file, which has no effect here since none of the cases finds a newer
    // version.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(c.status, c.body);
        UpdaterOptions options = loopbackOptions(server, dir);
        if (!c.configured)
            options.feedUrl = QUrl();
        Updater updater(options);
        UpdateDialog dialog(updater);
        checkIn(dialog, updater);
        EXPECT_EQ(dialog.statusText(), c.text);
        EXPECT_FALSE(dialog.isBusy());
        EXPECT_FALSE(dialog.isDownloadButtonShown());
        EXPECT_TRUE(dialog.notesText().isEmpty());
    }
    // Checked once after the loop, this covers all the rounds: no result without an update opened
    // a page.
    EXPECT_TRUE(catcher.opened.isEmpty());
}

}  // namespace
}  // namespace velmora

#include "update_dialog_test.moc"
