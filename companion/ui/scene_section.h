#pragma once
// The panel's scene picker: "Scene" with one segment per scene of the kit's list (titled Rain,
// Stars, …) and "Picture" while there is a picture; the chosen one is "Picture" when the picture
// is shown, otherwise the look's scene. Below it the checkbox "<Scene> behind the clock". Both
// change only the look, never the display mode.
// Borrowed: the deck must outlive the section.
// Thread: main (GUI) only.

#include <QCheckBox>
#include <QWidget>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class SegmentedControl;

class SceneSection final : public QWidget {
    Q_OBJECT

  public:
    explicit SceneSection(PanelSources::Deck& deck, QWidget* parent = nullptr);
    void refresh();

  private:
    void choose(int index);

    PanelSources::Deck& m_deck;
    SegmentedControl* m_scenes;
    QCheckBox* m_behindClock;
};

}  // namespace velmora::ui
