/*
 * Shows the board's notices and cards as a scrolling list of rows, each with a button that takes
 * its record off. BoardSection::refresh() reads the board and syncs one BoardRow per record,
 * notices before cards; the row turns its record into an icon, a text of at most two lines, a
 * progress line and a detail line. A press goes from the row straight to the board, and the row
 * reports the outcome by signal, which sets or clears the failure line. The board's boardChanged
 * signal brings control back to refresh(), so the rows follow the board and not the press. The
 * list's height is fitted to its rows after a refresh and whenever their container is laid out or
 * resized.
 */
#include "companion/ui/board_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "companion/ui/section_parts.h"
#include "companion/ui/task_row.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {

namespace {

// The red of the panel's failures (the save failure, the discovery problem).
const QColor kFailureRed(255, 59, 48);
// The icon's dark square, as the display's panel is dark.
constexpr int kIconPadding = 2;
// Accessible names quote at most this much of a record's text.
constexpr qsizetype kNameQuote = 60;

QString fromStd(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The record's text on one line, cut for an accessible name.
QString quoted(const QString& text) {
    // simplified() turns line breaks and runs of spaces into single spaces. A longer text keeps 59
    // characters and gets the ellipsis as the 60th.
    const QString line = text.simplified();
    return line.size() <= kNameQuote ? line : line.left(kNameQuote - 1) + QStringLiteral("\u2026");
}

QString joined(const QStringList& parts) {
    return parts.join(QStringLiteral(" \u00B7 "));
}

}  // namespace

ProgressLine::ProgressLine(QWidget* parent) : QWidget(parent) {
    setFixedHeight(3);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    hide();
}

// No value hides the line; 0 shows an empty track.
void ProgressLine::setProgress(std::optional<int> percent) {
    if (percent)
        percent = std::clamp(*percent, 0, 100);
    setVisible(percent.has_value());
    // Compared after clamping: going from 100 to 130 is no change and causes no repaint.
    if (percent == m_percent)
        return;
    m_percent = percent;
    update();
}

void ProgressLine::paintEvent(QPaintEvent*) {
    if (!m_percent)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(rect());
    p.setBrush(withOpacity(palette().color(QPalette::WindowText), 0.12));
    p.drawRoundedRect(track, 1.5, 1.5);
    p.setBrush(orange());
    p.drawRoundedRect(QRectF(0, 0, track.width() * *m_percent / 100.0, track.height()), 1.5, 1.5);
}

IconDots::IconDots(QWidget* parent) : QWidget(parent) {
    const int side = kIconSide * kDot + 2 * kIconPadding;
    setFixedSize(side, side);
}

// Only the first frame is drawn, so an animated icon stands still here. The frame is copied, so
// the pointer is not needed after the call; null or an icon without frames clears the picture.
void IconDots::setIcon(const IconImage* icon) {
    std::optional<IconImage::Still> next;
    if (icon && !icon->frames.empty())
        next = icon->frames.front();
    if (next == m_icon)
        return;
    m_icon = std::move(next);
    update();
}

void IconDots::paintEvent(QPaintEvent*) {
    // Without an icon nothing is drawn, but the fixed size still holds the place.
    if (!m_icon)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 20, 22));
    p.drawRoundedRect(QRectF(rect()), 3, 3);
    // The dots lie on whole coordinates and should meet without blended edges; only the rounded
    // square needs smoothing.
    p.setRenderHint(QPainter::Antialiasing, false);
    // Dots are stored row by row, so x = 3, y = 2 is found at 2 * kIconSide + 3. An unset dot
    // leaves the dark square visible.
    for (int y = 0; y < kIconSide; ++y)
        for (int x = 0; x < kIconSide; ++x)
            if (const auto& dot = m_icon->dots[std::size_t(y * kIconSide + x)])
                p.fillRect(kIconPadding + x * kDot, kIconPadding + y * kDot, kDot, kDot,
                           QColor(dot->r, dot->g, dot->b));
}

BoardRow::BoardRow(PanelSources::Board& board, const IconLookup& icons, QWidget* parent)
    : QWidget(parent), m_board(board), m_icons(icons) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(8);
    m_icon = new IconDots(this);
    m_icon->setObjectName(QStringLiteral("boardIcon"));
    // Without a lookup the icon column disappears. With one, a record that has no icon keeps an
    // empty place, so the texts still start in one line.
    m_icon->setVisible(bool(m_icons));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("boardText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    // Ignored keeps a long text from asking for more width; the layout decides the width and
    // elideText() cuts the text to it.
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_detail = wrappedLabel(QString(), this);
    m_detail->setObjectName(QStringLiteral("boardDetail"));
    m_detail->setTextFormat(Qt::PlainText);
    styleLabel(m_detail, TextStyle::Caption, true);
    m_progress = new ProgressLine(this);
    m_progress->setObjectName(QStringLiteral("boardProgress"));
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    column->addWidget(m_text);
    column->addSpacing(1);
    column->addWidget(m_progress);
    column->addWidget(m_detail);
    m_button = smallButton(QStringLiteral("Remove"), this);
    // "Dismiss" and "Remove" one width, so that the rows' texts end in one line.
    const int removeWidth = m_button->sizeHint().width();
    m_button->setText(QStringLiteral("Dismiss"));
    m_button->setMinimumWidth(std::max(removeWidth, m_button->sizeHint().width()));
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addLayout(column, 1);
    layout->addWidget(m_button, 0, Qt::AlignVCenter);
    connect(m_button, &QPushButton::clicked, this, &BoardRow::act);
}

// One button serves both kinds of record: m_kind, set by the last setNotice() or setCard(),
// decides at the press which call is made.
void BoardRow::act() {
    // The row may be retired by the change it asks for: everything it needs is read first.
    const std::string name = m_name;
    const auto done = m_kind == Kind::Notice ? m_board.dismiss(name) : m_board.removeCard(name);
    if (done)
        Q_EMIT succeeded();
    else
        Q_EMIT refused(fromStd(done.error().error));
}

// Known sources become words, and "desktop:mail" becomes "mail". A bare "desktop:" has nothing
// after the prefix and is returned unchanged, as is any source not listed.
QString BoardRow::sourceText(const std::string& source) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"agent", "an agent"}, {"cli", "the command line"}, {"http", "the HTTP API"},
        {"mqtt", "MQTT"},      {"player", "the player"},    {"microphone", "the microphone"},
    };
    for (const auto& [raw, words] : kNames)
        if (source == raw)
            return QString::fromLatin1(words);
    constexpr std::string_view desktop = "desktop:";
    if (source.size() > desktop.size() && source.compare(0, desktop.size(), desktop) == 0)
        return fromStd(source.substr(desktop.size()));
    return fromStd(source);
}

// Each unit takes over at one and a half of itself, so "1 min", "1 h" and "1 days" do not occur:
// 89 gives "89 s left", 90 rounds from 1.5 to "2 min left", 5400 gives "2 h left" and 129600 "2
// days left". Seconds are rounded up, so 0.2 still reads "1 s left"; a time already past reads "0
// s left".
QString BoardRow::timeLeftText(double seconds) {
    const double s = std::max(0.0, seconds);
    if (s < 90)
        return QStringLiteral("%1 s left").arg(int(std::ceil(s)));
    if (s < 90 * 60)
        return QStringLiteral("%1 min left").arg(int(std::lround(s / 60)));
    if (s < 36 * 3600)
        return QStringLiteral("%1 h left").arg(int(std::lround(s / 3600)));
    return QStringLiteral("%1 days left").arg(int(std::lround(s / 86400)));
}

// State and priority are always given; the other parts appear only when the notice has them.
QString BoardRow::noticeDetail(const Notice& notice, bool showing, bool iconDrawn) {
    QStringList parts;
    parts << (showing ? QStringLiteral("Showing") : QStringLiteral("Waiting"));
    parts << fromStd(std::string(rawValue(notice.priority))) + QStringLiteral(" priority");
    if (notice.hold)
        parts << QStringLiteral("held");
    if (notice.progress)
        parts << QStringLiteral("%1 %").arg(*notice.progress);
    if (!notice.source.empty())
        parts << QStringLiteral("from ") + sourceText(notice.source);
    // The icon is named in words only when the row could not draw it.
    if (!iconDrawn && !notice.icon.empty())
        parts << QStringLiteral("icon ") + fromStd(notice.icon);
    return joined(parts);
}

// Unlike a notice's, every part here is optional, so a card with none of them gets a fixed
// sentence instead of an empty line.
QString BoardRow::cardDetail(const Card& card, Date now, bool iconDrawn) {
    QStringList parts;
    if (card.progress)
        parts << QStringLiteral("%1 %").arg(*card.progress);
    if (!card.chart.empty())
        parts << QStringLiteral("chart of %1").arg(card.chart.size());
    if (const auto ends = card.expiresAt())
        parts << timeLeftText(ends->seconds - now.seconds);
    if (!card.source.empty())
        parts << QStringLiteral("from ") + sourceText(card.source);
    if (!iconDrawn && !card.icon.empty())
        parts << QStringLiteral("icon ") + fromStd(card.icon);
    if (parts.isEmpty())
        parts << QStringLiteral("In the clock's rotation");
    return joined(parts);
}

// The order matters: showText() fills m_fullText and the detail label gets its text before the
// accessible names are put together from both.
void BoardRow::setNotice(const Notice& notice, bool showing) {
    m_kind = Kind::Notice;
    m_name = notice.name;
    m_showing = showing;
    // Null when there is no lookup, no icon name, or no picture for the name. That one result both
    // clears the drawing and makes the detail line name the icon.
    const IconImage* icon = m_icons && !notice.icon.empty() ? m_icons(notice.icon) : nullptr;
    m_icon->setIcon(icon);
    showText(notice.text);
    m_progress->setProgress(notice.progress);
    m_detail->setText(noticeDetail(notice, showing, icon != nullptr));
    m_button->setText(QStringLiteral("Dismiss"));
    // The object name follows the kind of record, so code that finds buttons by name can tell the
    // two apart.
    m_button->setObjectName(QStringLiteral("dismissNoticeButton"));
    m_button->setAccessibleName(QStringLiteral("Dismiss notice ") + quoted(m_fullText));
    m_button->setToolTip(QStringLiteral("Take this notice off the board and the displays"));
    setAccessibleName(quoted(m_fullText) + QStringLiteral(", ") + m_detail->text());
    // m_showing changes only the row's own background, which no change to a child widget is sure
    // to repaint.
    update();
}

void BoardRow::setCard(const Card& card, Date now) {
    m_kind = Kind::Card;
    m_name = card.name;
    // A card is not marked as showing, so its row has only the hover background.
    m_showing = false;
    const IconImage* icon = m_icons && !card.icon.empty() ? m_icons(card.icon) : nullptr;
    m_icon->setIcon(icon);
    showText(card.text);
    m_progress->setProgress(card.progress);
    m_detail->setText(cardDetail(card, now, icon != nullptr));
    m_button->setText(QStringLiteral("Remove"));
    m_button->setObjectName(QStringLiteral("removeCardButton"));
    m_button->setAccessibleName(QStringLiteral("Remove card ") + quoted(m_fullText));
    m_button->setToolTip(QStringLiteral("Take this card out of the clock's rotation"));
    setAccessibleName(quoted(m_fullText) + QStringLiteral(", card, ") + m_detail->text());
    update();
}

// Unchanged text is not elided again; a change of width is handled by resizeEvent().
void BoardRow::showText(const std::string& text) {
    const QString full = fromStd(text);
    if (full == m_fullText)
        return;
    m_fullText = full;
    elideText();
}

void BoardRow::elideText() {
    // Cut from m_fullText and not from the label, so words come back when the row gets wider.
    m_text->setText(elideToLines(m_fullText, m_text->font(), m_text->width(), 2));
    // The tooltip gives the whole text only when something was cut.
    m_text->setToolTip(m_text->text() == m_fullText ? QString() : m_fullText);
}

// The showing tint wins over the hover tint; the two are not mixed.
void BoardRow::paintEvent(QPaintEvent*) {
    if (m_showing)
        paintRowBackground(this, withOpacity(orange(), 0.1), 6);
    else if (m_hovering)
        paintRowBackground(this, withOpacity(palette().color(QPalette::WindowText), 0.05), 6);
}

void BoardRow::enterEvent(QEnterEvent*) {
    m_hovering = true;
    update();
}

void BoardRow::leaveEvent(QEvent*) {
    m_hovering = false;
    update();
}

void BoardRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Where the text is cut depends on the label's width.
    elideText();
}

namespace {

QScrollArea* boardList(QWidget* parent) {
    auto* list = new QScrollArea(parent);
    list->setObjectName(QStringLiteral("boardList"));
    list->setAccessibleName(QStringLiteral("Notices and cards"));
    list->setFrameShape(QFrame::NoFrame);
    // The rows follow the viewport's width, so with the horizontal bar off they have to fit it and
    // grow in height instead.
    list->setWidgetResizable(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab goes through the rows' buttons; the list itself is no stop of its own.
    list->setFocusPolicy(Qt::NoFocus);
    list->viewport()->setAutoFillBackground(false);
    return list;
}

}  // namespace

BoardSection::BoardSection(PanelSources::Board& board, PanelSources::Deck& deck, IconLookup icons,
                           QWidget* parent)
    : QWidget(parent),
      m_board(board),
      m_deck(deck),
      m_icons(std::move(icons)),
      m_failure(wrappedLabel(QString(), this)),
      // The command in one piece, never broken across lines; agents post with their own tools.
      m_hint(calloutHint(
          QStringLiteral("None yet. Post one with velmora\u00A0notify\u00A0\"Hello\"."), this)),
      m_list(boardList(this)),
      m_rowsBox(rowContainer(QStringLiteral("boardRows"), 2, nullptr)),
      m_rows(m_rowsBox, [this](QWidget* c) {
          auto* row = new BoardRow(m_board, m_icons, c);
          connect(row, &BoardRow::refused, this, &BoardSection::showRefusal);
          connect(row, &BoardRow::succeeded, this, [this] { showRefusal(QString()); });
          return row;
      }) {
    m_failure->setObjectName(QStringLiteral("boardFailure"));
    m_failure->setTextFormat(Qt::PlainText);
    styleLabel(m_failure, TextStyle::Caption, false);
    setTextColor(m_failure, kFailureRed);
    m_failure->hide();
    m_hint->setObjectName(QStringLiteral("boardHint"));
    m_rowsBox->setAutoFillBackground(false);
    // The stretch takes up spare height, so the rows stay together at the top. The cast relies on
    // rowContainer() using a QVBoxLayout.
    static_cast<QVBoxLayout*>(m_rowsBox->layout())->addStretch(1);
    // The container was made without a parent; the scroll area takes ownership of it here.
    m_list->setWidget(m_rowsBox);
    m_rowsBox->installEventFilter(this);
    auto* box = sectionColumn(this, 6);
    box->addWidget(captionHeading(QStringLiteral("Notices and cards"), this));
    box->addWidget(m_failure);
    box->addWidget(m_hint);
    box->addWidget(m_list);
    connect(&board, &PanelSources::Board::boardChanged, this, [this] {
        // What was refused may be moot now; the board shows what holds.
        showRefusal(QString());
        refresh();
    });
    // Fills the list from the board as it is now; later fills come from the signal above.
    refresh();
}

// An empty sentence hides the line, which is how a success or a board change clears an old
// refusal.
void BoardSection::showRefusal(const QString& sentence) {
    m_failure->setText(sentence);
    m_failure->setAccessibleName(sentence);
    m_failure->setVisible(!sentence.isEmpty());
}

void BoardSection::refresh() {
    const Board& board = m_board.board();
    const std::vector<Notice> notices = board.notices();
    const Notice* showing = board.showing();
    // Read once, so that all cards in this pass count their time left from the same moment.
    const Date now = m_deck.now();
    struct Item {
        const Notice* notice;
        const Card* card;
    };
    // The items only point into notices and the board's cards, so both must stay unchanged until
    // sync() returns.
    std::vector<Item> items;
    items.reserve(notices.size() + board.cards().size());
    for (const Notice& notice : notices)
        items.push_back({&notice, nullptr});
    for (const Card& card : board.cards())
        items.push_back({nullptr, &card});
    const bool changed = m_rows.sync(
        items,
        [](const Item& item) {
            // A notice and a card may share a name; the prefix keeps their keys apart, as in
            // "n:build" and "c:build".
            return item.notice ? "n:" + item.notice->name : "c:" + item.card->name;
        },
        [&](BoardRow& row, const Item& item) {
            // Matched by name, because the notices here are copies and their addresses differ from
            // the one showing points to. showing may be null, so it is tested first.
            if (item.notice)
                row.setNotice(*item.notice, showing && showing->name == item.notice->name);
            else
                row.setCard(*item.card, now);
        });
    const bool empty = items.empty();
    m_hint->setVisible(empty);
    m_list->setVisible(!empty);
    fitListHeight();
    // Emitted last, when visibility and height already fit the new rows.
    if (changed)
        Q_EMIT rowsChanged();
}

// Catches changes that come without a refresh, such as a text wrapping onto another line. The
// event is only watched and still goes on to the container.
bool BoardSection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_rowsBox &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        fitListHeight();
    return QWidget::eventFilter(watched, event);
}

void BoardSection::fitListHeight() {
    // With no rows the list is hidden, so its old height can stay.
    if (m_rows.empty())
        return;
    QLayout* box = m_rowsBox->layout();
    // Brings a pending layout up to date, so the height below is measured on the present rows.
    box->activate();
    // The rows' width once they are shown; before, the panel's column.
    const int viewport = m_list->isVisible() ? m_list->viewport()->width() : 0;
    // While the list is hidden a section 420 wide measures with 420, and one narrower than 300
    // with 300, so that a width not yet laid out does not wrap the texts into a far too tall list.
    const int rowsWidth = viewport > 0 ? viewport : std::max(width(), 300);
    // Not positive when no row's height depends on its width; the size hint is used then. Rows
    // taller than kListMaxHeight scroll.
    const int wanted = box->totalHeightForWidth(rowsWidth);
    const int height =
        std::min(wanted > 0 ? wanted : m_rowsBox->sizeHint().height(), kListMaxHeight);
    // Setting the height can cause a new layout and lead back here through eventFilter(); doing
    // nothing when it already fits ends that circle. The minimum is compared too, since the height
    // may match by chance without being fixed.
    if (m_list->height() != height || m_list->minimumHeight() != height)
        m_list->setFixedHeight(height);
}

}  // namespace velmora::ui
