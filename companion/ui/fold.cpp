#include "companion/ui/fold.h"

#include <QSignalBlocker>

#include "companion/ui/section_parts.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {

namespace {

constexpr int kBodySpacing = 6;

}  // namespace

Fold::Fold(const QString& title, QWidget* parent)
    : QWidget(parent), m_header(new QToolButton(this)), m_body(new QWidget(this)), m_title(title) {
    auto* column = sectionColumn(this, kBodySpacing);
    m_header->setObjectName(QStringLiteral("foldHeader"));
    m_header->setCheckable(true);
    m_header->setChecked(true);
    m_header->setAutoRaise(true);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setFocusPolicy(Qt::TabFocus);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont f = styledFont(TextStyle::Caption, m_header->font());
    f.setWeight(QFont::DemiBold);
    m_header->setFont(f);
    markSecondary(m_header);
    // Flat, leading-aligned like the "Devices" heading; the arrow says whether it is open.
    m_header->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 1px 0px; text-align: left; }"));
    sectionColumn(m_body, kBodySpacing);
    column->addWidget(m_header);
    column->addWidget(m_body);
    connect(m_header, &QToolButton::toggled, this, [this](bool open) {
        if (open == isOpen())
            return;
        m_choice = open;
        setOpen(open);
        Q_EMIT toggledByUser(open);
    });
    refreshHeader();
}

QVBoxLayout* Fold::bodyColumn() const {
    return static_cast<QVBoxLayout*>(m_body->layout());
}

void Fold::setSummary(const QString& summary) {
    if (summary == m_summary)
        return;
    m_summary = summary;
    refreshHeader();
}

void Fold::setOpen(bool open) {
    if (open != isOpen()) {
        m_body->setVisible(open);
        layout()->invalidate();
        updateGeometry();
    }
    refreshHeader();
}

int Fold::openExtraHeight(int width) const {
    QLayout* column = m_body->layout();
    const int body = column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                                 : column->totalSizeHint().height();
    return body + kBodySpacing;
}

void Fold::refreshHeader() {
    const bool open = isOpen();
    {
        const QSignalBlocker quiet(m_header);
        m_header->setChecked(open);
    }
    m_header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    const QString text =
        open || m_summary.isEmpty() ? m_title : m_title + QStringLiteral(": ") + m_summary;
    m_header->setText(text);
    m_header->setAccessibleName(text);
    m_header->setToolTip(open ? QStringLiteral("Fold") : QStringLiteral("Show"));
}

}  // namespace velmora::ui
