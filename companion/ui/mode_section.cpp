#include "companion/ui/mode_section.h"

#include <algorithm>
#include <array>

#include "companion/ui/section_parts.h"
#include "companion/ui/segmented_control.h"

namespace velmora::ui {

namespace {

// The segments' titles, in the order of kAllDeckModes ("Scene" is picture mode).
constexpr std::array<const char*, kAllDeckModes.size()> kModeTitles{"Clock", "Tasks", "Focus",
                                                                    "Scene"};

}  // namespace

ModeSection::ModeSection(PanelSources::Deck& deck, QWidget* parent)
    : QWidget(parent), m_deck(deck) {
    QStringList titles;
    for (const char* title : kModeTitles)
        titles << QString::fromLatin1(title);
    m_modes = new SegmentedControl(titles, this);
    m_modes->setObjectName(QStringLiteral("modeControl"));
    m_modes->setAccessibleName(QStringLiteral("Display"));
    sectionColumn(this, 0)->addWidget(m_modes);
    connect(m_modes, &SegmentedControl::activated, this, [this](int index) {
        m_deck.setMode(kAllDeckModes.at(std::size_t(index)));
        refresh();
    });
}

void ModeSection::refresh() {
    const auto& modes = kAllDeckModes;
    const auto it = std::find(modes.begin(), modes.end(), m_deck.state().mode);
    m_modes->setCurrentIndex(it == modes.end() ? -1 : int(it - modes.begin()));
}

}  // namespace velmora::ui
