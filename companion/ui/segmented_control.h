#pragma once
// A row of joined, mutually exclusive buttons (a segmented control). Only a choice by the user
// emits activated(); setCurrentIndex() does not, so the panel can mirror the companion's state
// without feeding it back.
//
// For keyboards and screen readers it is a radio group: each segment is a Tab stop that Space
// or Enter chooses, the arrow keys choose the neighbouring segment, and the focused segment
// draws a focus ring. Assistive technologies see a grouping named by the control's accessible
// name holding radio buttons, whose press and toggle actions choose the segment (and never
// leave two chosen).
// Thread: main (GUI) only.

#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <optional>
#include <vector>

namespace velmora::ui {

class SegmentedControl final : public QWidget {
    Q_OBJECT

  public:
    explicit SegmentedControl(const QStringList& titles = {}, QWidget* parent = nullptr);

    // Replaces the segments when the titles differ; the selection is kept by index when it
    // still exists.
    void setTitles(const QStringList& titles);
    QStringList titles() const;
    // -1 selects nothing.
    void setCurrentIndex(int index);
    int currentIndex() const { return m_current; }
    QToolButton* segment(int index) const { return m_buttons.at(std::size_t(index)); }
    int count() const { return int(m_buttons.size()); }
    // The segments' font (they are remade when the titles change).
    void setSegmentFont(const QFont& font);

    // What a user's choice of segment `index` does: selects it and emits activated() when it
    // was not selected. Also what the keyboard and the accessibility actions call.
    void choose(int index);

  Q_SIGNALS:
    void activated(int index);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void applyStyle();

    std::vector<QToolButton*> m_buttons;
    std::optional<QFont> m_segmentFont;
    int m_current = -1;
};

}  // namespace velmora::ui
