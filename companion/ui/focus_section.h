#pragma once
// The panel's focus timer row: the timer symbol, then by phase the minutes stepper (idle),
// "Time's up" in orange (finished) or the time left (running: primary colour; paused:
// secondary), the "Start Focus" / "Pause" / "Resume" button and, once started, "Reset". The
// panel redraws it every second while it is open.
// Borrowed: the deck must outlive the section.
// Thread: main (GUI) only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class MinutesStepper;

class FocusSection final : public QWidget {
    Q_OBJECT

  public:
    explicit FocusSection(PanelSources::Deck& deck, QWidget* parent = nullptr);
    void refresh();

  private:
    PanelSources::Deck& m_deck;
    MinutesStepper* m_stepper;
    QLabel* m_time;
    QPushButton* m_start;
    QPushButton* m_reset;
};

}  // namespace velmora::ui
