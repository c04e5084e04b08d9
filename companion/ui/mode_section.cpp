#include "companion/ui/mode_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>
#include <array>

#include "companion/ui/segmented_control.h"
#include "companion/ui/ui_style.h"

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
    // Labelled as what it is: the choice of what the display shows, not the panel's own tabs.
    auto* title = new QLabel(QStringLiteral("On the display:"), this);
    title->setObjectName(QStringLiteral("modeLabel"));
    title->setFont(styledFont(TextStyle::Caption, title->font()));
    m_modes = new SegmentedControl(titles, this);
    m_modes->setObjectName(QStringLiteral("modeControl"));
    m_modes->setAccessibleName(title->text());
    m_modes->setSegmentFont(styledFont(TextStyle::Caption, m_modes->font()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(title);
    row->addWidget(m_modes, 1);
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
