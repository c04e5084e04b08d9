#include "companion/ui/task_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTextLayout>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

QString elideToLines(const QString& text, const QFont& font, int width, int lines) {
    // Line breaks in the title count as lines: the layout breaks there, and they come out as
    // "\n" (a label shows a line separator as a box).
    QString flowing = text;
    flowing.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (QChar hard : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::ParagraphSeparator)})
        flowing.replace(hard, QChar::LineSeparator);
    // Before the label has a width, lines are cut only at the breaks.
    const qreal lineWidth = width > 0 ? width : 1e6;
    QTextLayout layout(flowing, font);
    layout.beginLayout();
    QString out;
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(lineWidth);
        QString part = flowing.mid(line.textStart(), line.textLength());
        const bool broken = part.endsWith(QChar::LineSeparator);
        if (broken)
            part.chop(1);
        if (i == lines - 1 && line.textStart() + line.textLength() < flowing.size()) {
            const QFontMetrics metrics(font);
            const QString rest = flowing.mid(line.textStart()).simplified();
            out += width > 0 ? metrics.elidedText(rest, Qt::ElideRight, width)
                             : part + QStringLiteral("\u2026");
        } else {
            out += part + (broken && i < lines - 1 ? QStringLiteral("\n") : QString());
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

    connect(m_done, &QToolButton::clicked, this,
            [this] { m_deck.setTaskDone(m_task.id, !m_task.done); });
    connect(m_show, &QPushButton::clicked, this, [this] { m_deck.selectTask(m_task.id); });
    connect(m_delete, &QToolButton::clicked, this, [this] { m_deck.removeTask(m_task.id); });
    // The keyboard reaches "Show" and the delete mark as the pointer does: while the focus is
    // in the row they are shown, as on hover.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        const bool within = now && isAncestorOf(now);
        if (within != m_focusWithin) {
            m_focusWithin = within;
            refresh();
        }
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
    const bool active = m_hovering || m_focusWithin;
    m_show->setVisible(!m_isCurrent && active);
    m_delete->setIcon(symbol(Symbol::XMark, secondaryColor(palette())));
    m_delete->setVisible(active);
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
