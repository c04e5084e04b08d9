#include "companion/ui/segmented_control.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>

namespace velmora::ui {

namespace {

// One segment: a checkable tool button that the arrow keys and Enter also operate, and that
// shows where the keyboard focus is.
class Segment final : public QToolButton {
    Q_OBJECT

  public:
    Segment(SegmentedControl* control, int index) : QToolButton(control), m_index(index) {}

    SegmentedControl* control() const { return static_cast<SegmentedControl*>(parentWidget()); }
    int index() const { return m_index; }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int last = control()->count() - 1;
        switch (event->key()) {
            case Qt::Key_Left:
            case Qt::Key_Up:
                moveTo(std::max(0, m_index - 1));
                return;
            case Qt::Key_Right:
            case Qt::Key_Down:
                moveTo(std::min(last, m_index + 1));
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                control()->choose(m_index);
                return;
            default:
                QToolButton::keyPressEvent(event);
        }
    }
    void paintEvent(QPaintEvent* event) override {
        QToolButton::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ring = isChecked() ? palette().color(QPalette::HighlightedText)
                                        : palette().color(QPalette::Highlight);
        p.setPen(QPen(ring, 1.5, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 3, 3);
    }

  private:
    void moveTo(int index) {
        control()->choose(index);
        control()->segment(index)->setFocus(Qt::TabFocusReason);
    }

    int m_index;
};

// A segment as assistive technologies see it: a radio button whose press and toggle actions
// choose it. (A plain checkable button's toggle would flip it alone, leaving two checked and
// the companion unchanged.)
class SegmentAccessible final : public QAccessibleWidget {
  public:
    explicit SegmentAccessible(Segment* segment)
        : QAccessibleWidget(segment, QAccessible::RadioButton) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return segment()->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = segment()->isChecked();
        return s;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction(), toggleAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == pressAction() || name == toggleAction())
            segment()->control()->choose(segment()->index());
        else
            QAccessibleWidget::doAction(name);
    }

  private:
    Segment* segment() const { return static_cast<Segment*>(widget()); }
};

QAccessibleInterface* accessibleSegments(const QString&, QObject* object) {
    if (auto* segment = qobject_cast<Segment*>(object))
        return new SegmentAccessible(segment);
    if (auto* control = qobject_cast<SegmentedControl*>(object))
        return new QAccessibleWidget(control, QAccessible::Grouping);
    return nullptr;
}

}  // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleSegments);
        return true;
    }();
    (void)installed;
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
    // Buttons are kept and retitled, so that they keep their place in the window's Tab order;
    // a new one goes after the one before it, and only the ones no longer needed go.
    while (m_buttons.size() > std::size_t(titles.size())) {
        delete m_buttons.back();
        m_buttons.pop_back();
    }
    for (int i = 0; i < titles.size(); ++i) {
        if (std::size_t(i) == m_buttons.size()) {
            auto* b = new Segment(this, i);
            b->setCheckable(true);
            b->setAutoRaise(false);
            b->setFocusPolicy(Qt::TabFocus);
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            if (m_segmentFont)
                b->setFont(*m_segmentFont);
            connect(b, &QToolButton::clicked, this, [this, i] { choose(i); });
            layout()->addWidget(b);
            if (i > 0)
                QWidget::setTabOrder(m_buttons.back(), b);
            m_buttons.push_back(b);
        }
        QToolButton* b = m_buttons[std::size_t(i)];
        b->setText(titles[i]);
        const QString place = i == 0 && titles.size() == 1 ? QStringLiteral("only")
                              : i == 0                     ? QStringLiteral("first")
                              : i == titles.size() - 1     ? QStringLiteral("last")
                                                           : QStringLiteral("middle");
        if (b->objectName() != place) {
            // The style sheet shapes the ends by name.
            b->setObjectName(place);
            b->style()->unpolish(b);
            b->style()->polish(b);
        }
    }
    if (m_current >= count())
        m_current = -1;
    const int current = m_current;
    m_current = -2;
    setCurrentIndex(current);
    applyStyle();
}

void SegmentedControl::setSegmentFont(const QFont& font) {
    m_segmentFont = font;
    for (auto* b : m_buttons)
        b->setFont(font);
}

void SegmentedControl::choose(int index) {
    if (index < 0 || index >= count())
        return;
    const int before = m_current;
    m_current = -2;  // a click on the chosen segment unchecked it: check it again
    setCurrentIndex(index);
    if (before != index)
        Q_EMIT activated(index);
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

#include "segmented_control.moc"
