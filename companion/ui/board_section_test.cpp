// The panel's notices and cards against a real companion and its board's keeper: rows that follow
// the board, Dismiss and Remove through the keeper, a refusal in words, the icons, and the
// keyboard and the names a screen reader reads.
#include "companion/ui/board_section.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "companion/ui/testing/panel_fixture.h"
#include "companion/ui/testing/ui_testing.h"

namespace velmora::ui {
namespace {

using testing::spinUntil;
using Panel = testing::PanelFixture;

std::vector<std::string> rowNames(const Panel& p) {
    std::vector<std::string> names;
    for (BoardRow* row : p.rows<BoardRow>("boardRows"))
        names.push_back((row->kind() == BoardRow::Kind::Notice ? "n:" : "c:") + row->name());
    return names;
}

BoardRow* rowNamed(const Panel& p, const std::string& name) {
    for (BoardRow* row : p.rows<BoardRow>("boardRows"))
        if (row->name() == name)
            return row;
    return nullptr;
}

// The rows follow every change of the board: notices in queue order (the showing one first),
// then the cards; a record posted again under its name keeps its row; an empty board shows how
// to post one.
TEST(BoardSection, RowsFollowTheBoard) {
    Panel p;
    EXPECT_TRUE(p.shown(p.part<QLabel>("boardHint")));
    EXPECT_TRUE(
        p.part<QLabel>("boardHint")->text().contains(QStringLiteral("velmora\u00A0notify")));
    EXPECT_FALSE(p.shown(p.part<QWidget>("boardList")));

    ASSERT_TRUE(p.f.notify("build", "Build failed", NoticePriority::High, "cli"));
    ASSERT_TRUE(p.f.notify("mail", "Mail from Ana", NoticePriority::Normal, "desktop:Thunderbird"));
    ASSERT_TRUE(p.f.setCard("inbox", "Inbox 3", std::nullopt, std::nullopt, "http"));
    ASSERT_TRUE(p.f.setCard("deploy", "Deploy", 62, 600, "agent"));
    EXPECT_FALSE(p.shown(p.part<QLabel>("boardHint")));
    EXPECT_TRUE(p.shown(p.part<QWidget>("boardList")));
    EXPECT_EQ(rowNames(p), (std::vector<std::string>{"n:build", "n:mail", "c:inbox", "c:deploy"}));

    BoardRow* build = rowNamed(p, "build");
    ASSERT_NE(build, nullptr);
    EXPECT_TRUE(build->showing());
    EXPECT_EQ(build->textLabel()->text(), QStringLiteral("Build failed"));
    EXPECT_EQ(build->detailLabel()->text(),
              QStringLiteral("Showing \u00B7 high priority \u00B7 from the command line"));
    EXPECT_EQ(build->button()->text(), QStringLiteral("Dismiss"));
    EXPECT_EQ(rowNamed(p, "mail")->detailLabel()->text(),
              QStringLiteral("Waiting \u00B7 normal priority \u00B7 from Thunderbird"));
    EXPECT_EQ(rowNamed(p, "deploy")->detailLabel()->text(),
              QStringLiteral("62 % \u00B7 10 min left \u00B7 from an agent"));
    EXPECT_EQ(rowNamed(p, "deploy")->button()->text(), QStringLiteral("Remove"));
    EXPECT_TRUE(p.shown(rowNamed(p, "deploy")->progressLine()));
    EXPECT_EQ(rowNamed(p, "deploy")->progressLine()->progress(), 62);
    EXPECT_FALSE(p.shown(rowNamed(p, "inbox")->progressLine()));

    // Posted again under its name: the same row shows the new text.
    QPointer<BoardRow> inbox(rowNamed(p, "inbox"));
    ASSERT_TRUE(p.f.setCard("inbox", "Inbox 4"));
    EXPECT_EQ(rowNamed(p, "inbox"), inbox.data());
    EXPECT_EQ(inbox->textLabel()->text(), QStringLiteral("Inbox 4"));

    // Gone from the board, gone from the panel, by whatever way it left.
    ASSERT_TRUE(p.f.board().dismiss(std::string("build")));
    EXPECT_EQ(rowNames(p), (std::vector<std::string>{"n:mail", "c:inbox", "c:deploy"}));
    EXPECT_TRUE(rowNamed(p, "mail")->showing());
    ASSERT_TRUE(p.f.board().dismissAll());
    ASSERT_TRUE(p.f.board().removeCard("inbox"));
    ASSERT_TRUE(p.f.board().removeCard("deploy"));
    EXPECT_TRUE(rowNames(p).empty());
    EXPECT_TRUE(p.shown(p.part<QLabel>("boardHint")));
    EXPECT_FALSE(p.shown(p.part<QWidget>("boardList")));
}

// Dismiss and Remove go to the keeper, and the row leaves with the record.
TEST(BoardSection, DismissAndRemoveGoThroughTheKeeper) {
    Panel p;
    ASSERT_TRUE(p.f.notify("build", "Build failed"));
    ASSERT_TRUE(p.f.setCard("inbox", "Inbox 3"));
    p.click(rowNamed(p, "build")->button());
    EXPECT_EQ(p.f.board().board().notice("build"), nullptr);
    EXPECT_EQ(rowNames(p), std::vector<std::string>{"c:inbox"});
    p.click(rowNamed(p, "inbox")->button());
    EXPECT_EQ(p.f.board().board().card("inbox"), nullptr);
    EXPECT_TRUE(rowNames(p).empty());
    EXPECT_FALSE(p.shown(p.part<QLabel>("boardFailure")));
}

// What the keeper refuses (here: board.json cannot be written) is said in the section, in the
// keeper's words, and nothing changes; the next action that succeeds clears it.
TEST(BoardSection, ARefusalIsShownUntilAnActionSucceeds) {
    Panel p;
    ASSERT_TRUE(p.f.setCard("inbox", "Inbox 3"));
    ASSERT_TRUE(p.f.notify("onair", "ON AIR", NoticePriority::Urgent, "microphone", true));
    // The data folder replaced by a file: what survives a restart cannot be saved.
    const QString data = p.f.rig->store.dataDirectory();
    ASSERT_TRUE(QDir(data).removeRecursively());
    {
        QFile blocker(data);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    p.click(rowNamed(p, "inbox")->button());
    ASSERT_NE(p.f.board().board().card("inbox"), nullptr);
    auto* failure = p.part<QLabel>("boardFailure");
    EXPECT_TRUE(p.shown(failure));
    const auto refused = p.f.board().removeCard("inbox");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BoardRefusal::Kind::NotSaved);
    EXPECT_EQ(failure->text(), QString::fromStdString(refused.error().error));
    EXPECT_TRUE(failure->text().startsWith(QStringLiteral("Couldn't save board.json: ")))
        << failure->text().toStdString();
    EXPECT_EQ(failure->accessibleName(), failure->text());
    // The header says so too, as for every file that could not be saved.
    EXPECT_TRUE(p.shown(p.part<QLabel>("saveFailureLabel")));
    EXPECT_EQ(rowNames(p), (std::vector<std::string>{"n:onair", "c:inbox"}));

    ASSERT_TRUE(QFile::remove(data));
    p.click(rowNamed(p, "onair")->button());
    EXPECT_EQ(p.f.board().board().notice("onair"), nullptr);
    EXPECT_FALSE(p.shown(failure));
    EXPECT_FALSE(p.shown(p.part<QLabel>("saveFailureLabel")));
    EXPECT_EQ(rowNames(p), std::vector<std::string>{"c:inbox"});
}

// A card's time left moves on while the panel is open, and its row goes when its lifetime ends;
// what a card's second line says in each case.
TEST(BoardSection, ACardsTimeLeftMovesOnWhileThePanelIsOpen) {
    Panel p;
    ASSERT_TRUE(p.f.setCard("deploy", "Deploy", std::nullopt, 600));
    QLabel* detail = rowNamed(p, "deploy")->detailLabel();
    EXPECT_EQ(detail->text(), QStringLiteral("10 min left \u00B7 from the HTTP API"));
    p.f.clock.seconds += 5 * 60 + 30;
    EXPECT_TRUE(spinUntil(
        [&] { return detail->text() == QStringLiteral("5 min left \u00B7 from the HTTP API"); },
        3000))
        << detail->text().toStdString();
    // Its lifetime ends: the keeper drops it, and its row goes.
    p.f.clock.seconds += 5 * 60;
    p.f.board().advanceNow();
    EXPECT_TRUE(rowNames(p).empty());
    EXPECT_TRUE(p.shown(p.part<QLabel>("boardHint")));

    const struct {
        double seconds;
        const char* text;
    } times[] = {{0, "0 s left"},
                 {-5, "0 s left"},
                 {0.2, "1 s left"},
                 {89, "89 s left"},
                 {90, "2 min left"},
                 {3599, "60 min left"},
                 {5400, "2 h left"},
                 {35 * 3600, "35 h left"},
                 {36 * 3600, "2 days left"},
                 {30 * 86400, "30 days left"}};
    for (const auto& t : times)
        EXPECT_EQ(BoardRow::timeLeftText(t.seconds), QString::fromLatin1(t.text)) << t.seconds;
    Card bare;
    bare.name = "x";
    bare.text = "x";
    EXPECT_EQ(BoardRow::cardDetail(bare, Date{0}, false),
              QStringLiteral("In the clock's rotation"));
    bare.chart = {1, 2, 3};
    bare.icon = "cpu";
    EXPECT_EQ(BoardRow::cardDetail(bare, Date{0}, false),
              QStringLiteral("chart of 3 \u00B7 icon cpu"));
    EXPECT_EQ(BoardRow::cardDetail(bare, Date{0}, true), QStringLiteral("chart of 3"));
    EXPECT_EQ(BoardRow::sourceText("desktop:"), QStringLiteral("desktop:"));
    EXPECT_EQ(BoardRow::sourceText("someone"), QStringLiteral("someone"));
}

// With a way to look icons up, a row draws its record's icon; an icon the panel does not know is
// named instead, as it is without a way to look them up.
TEST(BoardSection, IconsAreDrawnWhenKnownAndNamedOtherwise) {
    static const IconImage mail{{IconImage::Still{{RGB8{255, 255, 255}}, 100}}};
    PanelOptions options;
    options.findIcon = [](std::string_view name) -> const IconImage* {
        return name == "mail" ? &mail : nullptr;
    };
    Panel p(options);
    NoticeRequest known;
    known.name = "ana";
    known.notice.text = "Mail from Ana";
    known.notice.icon = "mail";
    ASSERT_TRUE(p.f.board().notify(known, "agent"));
    NoticeRequest unknown = known;
    unknown.name = "bob";
    unknown.notice.icon = "nosuch";
    ASSERT_TRUE(p.f.board().notify(unknown, "agent"));
    EXPECT_TRUE(p.shown(rowNamed(p, "ana")->iconDots()));
    EXPECT_TRUE(rowNamed(p, "ana")->iconDots()->hasIcon());
    EXPECT_FALSE(rowNamed(p, "ana")->detailLabel()->text().contains(QStringLiteral("icon")));
    EXPECT_FALSE(rowNamed(p, "bob")->iconDots()->hasIcon());
    EXPECT_TRUE(rowNamed(p, "bob")->detailLabel()->text().endsWith(QStringLiteral("icon nosuch")));

    Panel plain;
    ASSERT_TRUE(plain.f.board().notify(known, "agent"));
    EXPECT_FALSE(plain.shown(rowNamed(plain, "ana")->iconDots()));
    EXPECT_TRUE(
        rowNamed(plain, "ana")->detailLabel()->text().endsWith(QStringLiteral("icon mail")));
}

// The buttons say what they act on; the keyboard presses them, and the focus stays in the list
// as rows go: on the row now in the removed one's place, else on the one before.
TEST(BoardKeyboard, ButtonsAreNamedAndTheFocusStaysInTheListAsRowsGo) {
    Panel p;
    p.menu->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.menu.get()));
    ASSERT_TRUE(p.f.notify("build", "Build failed", NoticePriority::High));
    ASSERT_TRUE(p.f.notify("mail", "Mail from Ana"));
    ASSERT_TRUE(p.f.setCard("inbox", "Inbox 3"));
    const std::string longText(200, 'a');
    ASSERT_TRUE(p.f.setCard("long", longText));
    spinUntil([] { return false; }, 50);

    const auto nameOf = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
    };
    EXPECT_EQ(nameOf(rowNamed(p, "build")->button()),
              QStringLiteral("Dismiss notice Build failed"));
    EXPECT_EQ(nameOf(rowNamed(p, "inbox")->button()), QStringLiteral("Remove card Inbox 3"));
    EXPECT_EQ(
        nameOf(rowNamed(p, "long")->button()),
        QStringLiteral("Remove card ") + QString(59, QLatin1Char('a')) + QStringLiteral("\u2026"));
    EXPECT_EQ(nameOf(rowNamed(p, "mail")),
              QStringLiteral("Mail from Ana, Waiting \u00B7 normal priority \u00B7 from the "
                             "command line"));

    // Tab goes from one row's button to the next one's, in the order shown.
    rowNamed(p, "build")->button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), rowNamed(p, "mail")->button());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), rowNamed(p, "inbox")->button());

    // Enter on "Dismiss": the notice goes, and the focus is on the next row's button.
    rowNamed(p, "build")->button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(p.f.board().board().notice("build"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), rowNamed(p, "mail")->button());
    // Space on the last row's "Remove": the focus goes back to the row before.
    rowNamed(p, "long")->button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(p.f.board().board().card("long"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), rowNamed(p, "inbox")->button());
    // A row going by another way keeps the focus where it is.
    ASSERT_TRUE(p.f.board().dismiss(std::string("mail")));
    EXPECT_EQ(QApplication::focusWidget(), rowNamed(p, "inbox")->button());
}

}  // namespace
}  // namespace velmora::ui
