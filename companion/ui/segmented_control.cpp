#include "companion/ui/segmented_control.h"

#include <QEvent>
#include <QHBoxLayout>

namespace velmora::ui {

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTitles(titles);
}

QStringList SegmentedControl::titles() const {
    QStringList out;
    for (auto* b : m_buttons)
        out << b->text();
    return out;
}

void SegmentedControl::setTitles(const QStringList& titles) {
    if (titles == this->titles())
        return;
    for (auto* b : m_buttons)
        delete b;
    m_buttons.clear();
    for (int i = 0; i < titles.size(); ++i) {
        auto* b = new QToolButton(this);
        b->setText(titles[i]);
        b->setCheckable(true);
        b->setAutoRaise(false);
        b->setFocusPolicy(Qt::TabFocus);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setObjectName(i == 0 && titles.size() == 1 ? QStringLiteral("only")
                         : i == 0                     ? QStringLiteral("first")
                         : i == titles.size() - 1     ? QStringLiteral("last")
                                                      : QStringLiteral("middle"));
        connect(b, &QToolButton::clicked, this, [this, i] {
            const int before = m_current;
            setCurrentIndex(i);
            if (before != i)
                Q_EMIT activated(i);
        });
        layout()->addWidget(b);
        m_buttons.push_back(b);
    }
    if (m_current >= count())
        m_current = -1;
    const int current = m_current;
    m_current = -2;
    setCurrentIndex(current);
    applyStyle();
}

void SegmentedControl::setCurrentIndex(int index) {
    if (index < -1 || index >= count())
        index = -1;
    if (index == m_current)
        return;
    m_current = index;
    for (int i = 0; i < count(); ++i)
        m_buttons[std::size_t(i)]->setChecked(i == index);
}

void SegmentedControl::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
    QWidget::changeEvent(event);
}

void SegmentedControl::applyStyle() {
    // Joined buttons: shared borders, rounded outer corners, the selected one in the accent.
    const QString sheet = QStringLiteral(
        "QToolButton { border: 1px solid palette(mid); background: palette(button);"
        " color: palette(button-text); padding: 2px 6px; margin: 0px; }"
        "QToolButton:hover:!checked { background: palette(midlight); }"
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text);"
        " border-color: palette(highlight); }"
        "QToolButton:disabled { color: palette(mid); }"
        "QToolButton#first { border-top-left-radius: 5px; border-bottom-left-radius: 5px;"
        " border-right: none; }"
        "QToolButton#middle { border-right: none; }"
        "QToolButton#last { border-top-right-radius: 5px; border-bottom-right-radius: 5px; }"
        "QToolButton#only { border-radius: 5px; }");
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

}  // namespace velmora::ui
