#pragma once
// One task in the panel's list: a done mark, the title (at most two lines, struck through when
// done), "ON DISPLAY" for the current task or a "Show" button on hover, and a delete mark on
// hover (or while the keyboard focus is in the row). Acts only through the deck's operations.
// Borrowed: the deck must outlive the row.
// Thread: main (GUI) only.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "companion/ui/panel_sources.h"
#include "kit/model/deck.h"

namespace velmora::ui {

class TaskRow final : public QWidget {
    Q_OBJECT

  public:
    TaskRow(PanelSources::Deck& deck, QWidget* parent = nullptr);

    // Shows `task`; `isCurrent` when its id is the state's currentID.
    void setTask(const DeckTask& task, bool isCurrent);
    const DeckTask& task() const { return m_task; }
    bool isCurrent() const { return m_isCurrent; }
    bool hovering() const { return m_hovering; }
    void setHovering(bool hovering);

    QToolButton* doneButton() const { return m_done; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* onDisplayLabel() const { return m_onDisplay; }
    QPushButton* showButton() const { return m_show; }
    QToolButton* deleteButton() const { return m_delete; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void refresh();
    void elideTitle();

    PanelSources::Deck& m_deck;
    DeckTask m_task;
    bool m_isCurrent = false;
    bool m_hovering = false;
    bool m_focusWithin = false;  // the keyboard focus is on one of the row's buttons
    QToolButton* m_done;
    QLabel* m_title;
    QLabel* m_onDisplay;
    QPushButton* m_show;
    QToolButton* m_delete;
};

// `text` laid out in `width` with `font`, cut to `lines` lines with an ellipsis at the end of
// the last one when it does not fit.
QString elideToLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace velmora::ui
