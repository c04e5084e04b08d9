#pragma once
// The panel's notices and cards: the heading "Notices and cards", the sentence of the last
// refusal (in red, until an action succeeds or the board changes), and one row per record, the
// notices first in queue order (the showing one first), then the cards in rotation order. With
// an empty board, the hint how to post one. The rows sit in a list as high as they are, at most
// kListMaxHeight, which scrolls what does not fit. Rows follow the records by kind and name, so
// a row keeps its hover and focus across changes; redrawn after every boardChanged() and once a
// second while the panel is open (a card's time left).
// A notice's row: its icon, its text, whether it shows or waits, its priority, whether it is
// held, its progress (a bar and the percentage) and its sender; "Dismiss". A card's row: its
// icon, its text, its progress, its chart, the time left of its lifetime and its sender;
// "Remove". A record's icon is drawn
// from its 8 x 8 dots when the panel can look icons up, else its name is written.
// Acts only through the keeper's dismiss() and removeCard().
// Borrowed: the keeper and the deck (for the time) must outlive the section.
// Thread: main (GUI) only.

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "companion/ui/keyed_rows.h"
#include "companion/ui/panel_sources.h"
#include "kit/model/board.h"
#include "kit/model/icon_image.h"

namespace velmora::ui {

// The icon of that name, or null when there is none. The row copies what it draws at once, so
// the icon need only live until the call returns.
using IconLookup = std::function<const IconImage*(std::string_view name)>;

// The icon's first frame, two pixels a dot; an empty square without an icon.
class IconDots final : public QWidget {
  public:
    static constexpr int kDot = 2;
    explicit IconDots(QWidget* parent = nullptr);
    void setIcon(const IconImage* icon);
    bool hasIcon() const { return m_icon.has_value(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<IconImage::Still> m_icon;
};

// A record's progress as a thin bar, like the one on the display's bottom row; hidden without
// one.
class ProgressLine final : public QWidget {
  public:
    explicit ProgressLine(QWidget* parent = nullptr);
    void setProgress(std::optional<int> percent);
    std::optional<int> progress() const { return m_percent; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<int> m_percent;
};

class BoardRow final : public QWidget {
    Q_OBJECT

  public:
    enum class Kind { Notice, Card };

    BoardRow(PanelSources::Board& board, const IconLookup& icons, QWidget* parent = nullptr);

    // Shows `notice`; `showing` when it is the board's showing notice.
    void setNotice(const Notice& notice, bool showing);
    // Shows `card`, its time left measured from `now`.
    void setCard(const Card& card, Date now);

    Kind kind() const { return m_kind; }
    const std::string& name() const { return m_name; }
    bool showing() const { return m_showing; }

    QLabel* textLabel() const { return m_text; }
    QLabel* detailLabel() const { return m_detail; }
    IconDots* iconDots() const { return m_icon; }
    ProgressLine* progressLine() const { return m_progress; }
    // "Dismiss" on a notice's row, "Remove" on a card's.
    QPushButton* button() const { return m_button; }

    // What a notice's or a card's second line says.
    static QString noticeDetail(const Notice& notice, bool showing, bool iconDrawn);
    static QString cardDetail(const Card& card, Date now, bool iconDrawn);
    // "4 min left", "2 h left", "3 days left".
    static QString timeLeftText(double seconds);
    // "the command line", "an agent", "Firefox" (for "desktop:Firefox").
    static QString sourceText(const std::string& source);

  Q_SIGNALS:
    // The keeper refused the row's action: the refusal's sentence.
    void refused(const QString& sentence);
    void succeeded();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void act();
    void showText(const std::string& text);
    void elideText();

    PanelSources::Board& m_board;
    const IconLookup& m_icons;
    Kind m_kind = Kind::Notice;
    std::string m_name;
    QString m_fullText;
    bool m_showing = false;
    bool m_hovering = false;
    IconDots* m_icon;
    QLabel* m_text;
    ProgressLine* m_progress;
    QLabel* m_detail;
    QPushButton* m_button;
};

class BoardSection final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kListMaxHeight = 220;

    BoardSection(PanelSources::Board& board, PanelSources::Deck& deck, IconLookup icons,
                 QWidget* parent = nullptr);
    void refresh();

  Q_SIGNALS:
    // A row came or went (the panel's Tab order follows).
    void rowsChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showRefusal(const QString& sentence);
    void fitListHeight();

    PanelSources::Board& m_board;
    PanelSources::Deck& m_deck;
    IconLookup m_icons;
    QLabel* m_failure;
    QLabel* m_hint;
    QScrollArea* m_list;
    QWidget* m_rowsBox;
    // Keyed by kind and name: "n:build", "c:inbox".
    KeyedRows<std::string, BoardRow> m_rows;
};

}  // namespace velmora::ui
