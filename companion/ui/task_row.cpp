#include "companion/ui/task_row.h"

#include <QHBoxLayout>
#include <QTextLayout>

#include "companion/ui/ui_style.h"
#include "kit/model/task_op.h"

namespace velmora::ui {

QString elideToLines(const QString& text, const QFont& font, int width, int lines) {
    if (width <= 0)
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QString out;
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const QString part = text.mid(line.textStart(), line.textLength());
        if (i == lines - 1 && line.textStart() + line.textLength() < text.size()) {
            const QFontMetrics metrics(font);
            out +=
                metrics.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
        } else {
            out += part;
        }
    }
    layout.endLayout();
    return out;
}

TaskRow::TaskRow(PanelSources::Deck& deck, QWidget* parent) : QWidget(parent), m_deck(deck) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(8);

    m_done = iconButton(QStringLiteral("Mark done"), this);
    m_title = new QLabel(this);
    m_title->setWordWrap(true);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setTextFormat(Qt::PlainText);
    m_onDisplay = new QLabel(QStringLiteral("ON DISPLAY"), this);
    QFont mono = styledFont(TextStyle::Caption, m_onDisplay->font());
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(mono.pointSizeF() * 0.9);
    mono.setWeight(QFont::DemiBold);
    m_onDisplay->setFont(mono);
    setTextColor(m_onDisplay, orange());
    m_show = smallButton(QStringLiteral("Show"), this);
    m_show->setFixedHeight(m_show->sizeHint().height() - 4);
    m_delete = iconButton(QStringLiteral("Delete"), this);

    layout->addWidget(m_done);
    layout->addWidget(m_title, 1);
    layout->addWidget(m_onDisplay);
    layout->addWidget(m_show);
    layout->addWidget(m_delete);

    connect(m_done, &QToolButton::clicked, this, [this] {
        m_deck.applyOps({TaskOp::SetDone{m_task.id, !m_task.done, m_deck.now()}});
    });
    connect(m_show, &QPushButton::clicked, this, [this] {
        m_deck.applyOps({TaskOp::Select{m_task.id, m_deck.now()}});
    });
    connect(m_delete, &QToolButton::clicked, this, [this] {
        m_deck.applyOps({TaskOp::Remove{m_task.id, m_deck.now()}});
    });
    refresh();
}

void TaskRow::setTask(const DeckTask& task, bool isCurrent) {
    if (task == m_task && isCurrent == m_isCurrent)
        return;
    m_task = task;
    m_isCurrent = isCurrent;
    refresh();
}

void TaskRow::setHovering(bool hovering) {
    if (hovering == m_hovering)
        return;
    m_hovering = hovering;
    refresh();
}

void TaskRow::refresh() {
    const QString help =
        m_task.done ? QStringLiteral("Mark not done") : QStringLiteral("Mark done");
    m_done->setToolTip(help);
    m_done->setAccessibleName(help);
    m_done->setIcon(m_task.done ? symbol(Symbol::CheckmarkFill, orange())
                                : symbol(Symbol::CircleOutline, secondaryColor(palette())));
    QFont f = styledFont(TextStyle::Body, QWidget::font());
    f.setStrikeOut(m_task.done);
    m_title->setFont(f);
    setTextColor(m_title,
                 m_task.done ? secondaryColor(palette()) : palette().color(QPalette::WindowText));
    m_title->setAccessibleName(QString::fromStdString(m_task.title));
    m_onDisplay->setVisible(m_isCurrent);
    m_show->setVisible(!m_isCurrent && m_hovering);
    m_delete->setIcon(symbol(Symbol::XMark, secondaryColor(palette())));
    m_delete->setVisible(m_hovering);
    elideTitle();
    update();
}

void TaskRow::elideTitle() {
    const QString full = QString::fromStdString(m_task.title);
    m_title->setText(elideToLines(full, m_title->font(), m_title->width(), 2));
    m_title->setToolTip(m_title->text() == full ? QString() : full);
}

void TaskRow::paintEvent(QPaintEvent*) {
    if (m_isCurrent)
        paintRowBackground(this, withOpacity(orange(), 0.1), 6);
    else if (m_hovering)
        paintRowBackground(this, withOpacity(palette().color(QPalette::WindowText), 0.05), 6);
}

void TaskRow::enterEvent(QEnterEvent*) {
    setHovering(true);
}
void TaskRow::leaveEvent(QEvent*) {
    setHovering(false);
}
void TaskRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elideTitle();
}
void TaskRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

}  // namespace velmora::ui
