#include "companion/ui/scene_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>

#include "companion/ui/section_parts.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/ui_style.h"
#include "kit/model/look_change.h"

namespace velmora::ui {

namespace {

// One segment per scene, then "Picture" when there is one to show.
QStringList sceneTitles(bool withPicture) {
    QStringList titles;
    for (Backdrop b : kAllBackdrops)
        titles << capitalised(label(b));
    if (withPicture)
        titles << QStringLiteral("Picture");
    return titles;
}

}  // namespace

SceneSection::SceneSection(PanelSources::Deck& deck, QWidget* parent)
    : QWidget(parent), m_deck(deck) {
    auto* box = sectionColumn(this, 6);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Scene"), this);
    title->setFont(styledFont(TextStyle::Caption, title->font()));
    m_scenes = new SegmentedControl(sceneTitles(false), this);
    m_scenes->setObjectName(QStringLiteral("sceneControl"));
    m_scenes->setAccessibleName(QStringLiteral("Scene"));
    m_scenes->setSegmentFont(styledFont(TextStyle::Caption, m_scenes->font()));
    row->addWidget(title);
    row->addWidget(m_scenes, 1);
    box->addLayout(row);
    m_behindClock = new QCheckBox(this);
    m_behindClock->setObjectName(QStringLiteral("behindClockBox"));
    m_behindClock->setFont(styledFont(TextStyle::Caption, m_behindClock->font()));
    box->addWidget(m_behindClock);
    connect(m_scenes, &SegmentedControl::activated, this, &SceneSection::choose);
    // The box's state is the choice, however it changed: a click, Space, or an assistive
    // technology's Toggle action (which toggles without a click). refresh() mirrors the look,
    // which then agrees with the box and changes nothing.
    connect(m_behindClock, &QCheckBox::toggled, this, [this](bool on) {
        const Look look = m_deck.state().currentLook();
        if (look.behindClock != on)
            m_deck.setLook(withBehindClock(look, on));
        refresh();
    });
}

void SceneSection::choose(int index) {
    const Look look = m_deck.state().currentLook();
    m_deck.setLook(index < int(kAllBackdrops.size())
                       ? withScene(look, kAllBackdrops.at(std::size_t(index)))
                       : withPicture(look));
    refresh();
}

void SceneSection::refresh() {
    const DeckState& state = m_deck.state();
    const Look look = state.currentLook();
    const bool hasPicture = state.wallpaperID.has_value();
    m_scenes->setTitles(sceneTitles(hasPicture));
    const auto it = std::find(kAllBackdrops.begin(), kAllBackdrops.end(), look.scene);
    m_scenes->setCurrentIndex(hasPicture && look.showPicture ? int(kAllBackdrops.size())
                                                             : int(it - kAllBackdrops.begin()));
    m_behindClock->setText(capitalised(label(look.scene)) + QStringLiteral(" behind the clock"));
    m_behindClock->setChecked(look.behindClock);
}

}  // namespace velmora::ui
