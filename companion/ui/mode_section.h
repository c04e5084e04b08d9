#pragma once
// The panel's display picker, labelled "On the display:" (also its accessible name): "Clock",
// "Tasks", "Focus", "Scene", one segment per mode in the kit's order, the selected one the
// state's mode; choosing one sets the mode, that is what the display shows.
// Borrowed: the deck must outlive the section.
// Thread: main (GUI) only.

#include <QWidget>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class SegmentedControl;

class ModeSection final : public QWidget {
    Q_OBJECT

  public:
    explicit ModeSection(PanelSources::Deck& deck, QWidget* parent = nullptr);
    void refresh();

  private:
    PanelSources::Deck& m_deck;
    SegmentedControl* m_modes;
};

}  // namespace velmora::ui
