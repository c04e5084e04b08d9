#include "companion/ui/focus_section.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

// The focus length: reads "25 min"; its arrows (and the arrow keys) step along
// FocusTimer::step's ladder. Assistive technologies step it through the same path
// (MinutesStepperAccessible).
class MinutesStepper final : public QAbstractSpinBox {
  public:
    explicit MinutesStepper(std::function<void(std::int64_t)> onStep, QWidget* parent)
        : QAbstractSpinBox(parent), m_onStep(std::move(onStep)) {
        installAccessibleFactory();
        lineEdit()->setReadOnly(true);
        setAlignment(Qt::AlignCenter);
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        setFont(styledFont(TextStyle::Caption, QAbstractSpinBox::font()));
        setAccessibleName(QStringLiteral("Focus minutes"));
        setMinutes(FocusTimer::defaultMinutes);
    }

    std::int64_t minutes() const { return m_minutes; }

    void setMinutes(std::int64_t minutes) {
        const bool changed = minutes != m_minutes;
        const QString before = minutesText();
        m_minutes = minutes;
        lineEdit()->setText(minutesText());
        update();
        if (changed && QAccessible::isActive()) {
            QAccessibleValueChangeEvent value(this, QVariant::fromValue(int(minutes)));
            QAccessible::updateAccessibility(&value);
            QAccessibleTextUpdateEvent text(this, 0, before, minutesText());
            QAccessible::updateAccessibility(&text);
        }
    }

    QString minutesText() const { return QStringLiteral("%1 min").arg(m_minutes); }

    void stepBy(int steps) override {
        std::int64_t m = m_minutes;
        for (int i = 0; i < std::abs(steps); ++i)
            m = FocusTimer::step(m, steps > 0 ? 1 : -1);
        choose(m);
    }

    // A length chosen outright (an assistive technology setting the value), kept in range.
    void choose(std::int64_t minutes) {
        minutes = std::clamp(minutes, FocusTimer::minuteRange.lowerBound,
                             FocusTimer::minuteRange.upperBound);
        if (minutes != m_minutes)
            m_onStep(minutes);
    }

    QSize sizeHint() const override {
        QSize s = QAbstractSpinBox::sizeHint();
        const QFontMetrics metrics(font());
        s.setWidth(metrics.horizontalAdvance(QStringLiteral("120 min")) + 34);
        return s;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    StepEnabled stepEnabled() const override {
        StepEnabled e = StepNone;
        if (m_minutes < FocusTimer::minuteRange.upperBound)
            e |= StepUpEnabled;
        if (m_minutes > FocusTimer::minuteRange.lowerBound)
            e |= StepDownEnabled;
        return e;
    }

  private:
    static void installAccessibleFactory();

    std::function<void(std::int64_t)> m_onStep;
    std::int64_t m_minutes = FocusTimer::defaultMinutes;
};

// The stepper as assistive technologies see it: a spin box whose value is the minutes (with the
// real bounds), whose Increase and Decrease actions step the ladder as the arrow keys do, and
// whose value can be set outright. Like a spin box's, its text is what it shows ("25 min"),
// so that a screen reader says the unit with the number.
class MinutesStepperAccessible final : public QAccessibleWidget,
                                       public QAccessibleValueInterface,
                                       public QAccessibleTextInterface {
  public:
    explicit MinutesStepperAccessible(MinutesStepper* stepper)
        : QAccessibleWidget(stepper, QAccessible::SpinBox) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return stepper()->minutesText();
        return QAccessibleWidget::text(t);
    }

    // The text: what the field shows, read-only, on one line.
    QString text(int start, int end) const override {
        const QString shown = stepper()->minutesText();
        start = std::clamp(start, 0, int(shown.size()));
        end = end < 0 ? int(shown.size()) : std::clamp(end, start, int(shown.size()));
        return shown.mid(start, end - start);
    }
    int characterCount() const override { return int(stepper()->minutesText().size()); }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                             int* end) const override {
        return piece(offset, type, -1, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                            int* end) const override {
        return piece(offset, type, 1, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                         int* end) const override {
        return piece(offset, type, 0, start, end);
    }
    // Nothing to select or move through in a read-only field.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return rect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = 0;
        *end = std::max(offset, characterCount());
        return {};
    }

    QVariant currentValue() const override { return int(stepper()->minutes()); }
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double minutes = value.toDouble(&ok);
        if (ok && std::isfinite(minutes))
            stepper()->choose(std::llround(std::clamp(minutes, -1e6, 1e6)));
    }
    QVariant maximumValue() const override { return int(FocusTimer::minuteRange.upperBound); }
    QVariant minimumValue() const override { return int(FocusTimer::minuteRange.lowerBound); }
    // The ladder's smallest step; a value between its rungs is taken as it is.
    QVariant minimumStepSize() const override { return 1; }

    QStringList actionNames() const override {
        return QStringList{increaseAction(), decreaseAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (!stepper()->isEnabled())
            return;
        if (name == increaseAction())
            stepper()->stepBy(1);
        else if (name == decreaseAction())
            stepper()->stepBy(-1);
        else
            QAccessibleWidget::doAction(name);
    }

  private:
    MinutesStepper* stepper() const { return static_cast<MinutesStepper*>(widget()); }
    // The character, word or whole line of the text at `offset`, or the one before (`shift`
    // -1) or after (1) it; empty, with bounds of -1, where there is none.
    QString piece(int offset, QAccessible::TextBoundaryType type, int shift, int* start,
                  int* end) const {
        const QString shown = stepper()->minutesText();
        const int length = int(shown.size());
        offset = std::clamp(offset, 0, length);
        std::vector<int> bounds;  // the pieces' edges, 0 first and `length` last
        if (type == QAccessible::CharBoundary || type == QAccessible::WordBoundary) {
            QTextBoundaryFinder finder(type == QAccessible::CharBoundary
                                           ? QTextBoundaryFinder::Grapheme
                                           : QTextBoundaryFinder::Word,
                                       shown);
            for (qsizetype at = 0; at >= 0 && at <= length; at = finder.toNextBoundary())
                bounds.push_back(int(at));
        } else {
            bounds = {0, length};  // one line, one sentence, one paragraph
        }
        // The piece that holds `offset` (the last one at the very end), moved by `shift`.
        std::size_t index = 0;
        while (index + 2 < bounds.size() && bounds[index + 1] <= offset)
            ++index;
        const long moved = long(index) + shift;
        if (bounds.size() < 2 || moved < 0 || moved + 1 >= long(bounds.size())) {
            *start = *end = -1;
            return {};
        }
        *start = bounds[std::size_t(moved)];
        *end = bounds[std::size_t(moved) + 1];
        return shown.mid(*start, *end - *start);
    }
};

void MinutesStepper::installAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            if (auto* stepper = dynamic_cast<MinutesStepper*>(object))
                return new MinutesStepperAccessible(stepper);
            return nullptr;
        });
        return true;
    }();
    (void)installed;
}

FocusSection::FocusSection(PanelSources::Deck& deck, QWidget* parent)
    : QWidget(parent), m_deck(deck) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbol(Symbol::Timer, secondaryColor(palette())).pixmap(QSize(16, 16)));
    m_stepper =
        new MinutesStepper([this](std::int64_t minutes) { m_deck.setFocusMinutes(minutes); }, this);
    m_stepper->setObjectName(QStringLiteral("minutesStepper"));
    m_time = new QLabel(this);
    m_time->setObjectName(QStringLiteral("focusTime"));
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(styledFont(TextStyle::Body, QWidget::font()).pointSizeF());
    m_time->setFont(digits);
    m_start = smallButton(QStringLiteral("Start Focus"), this);
    m_start->setObjectName(QStringLiteral("focusButton"));
    m_reset = smallButton(QStringLiteral("Reset"), this);
    m_reset->setObjectName(QStringLiteral("resetButton"));
    row->addWidget(icon);
    row->addWidget(m_stepper);
    row->addWidget(m_time);
    row->addWidget(m_start);
    row->addWidget(m_reset);
    row->addStretch(1);
    connect(m_start, &QPushButton::clicked, this, [this] {
        m_deck.toggleFocus();
        refresh();
    });
    connect(m_reset, &QPushButton::clicked, this, [this] {
        m_deck.stopFocus();
        refresh();
    });
}

void FocusSection::refresh() {
    const Date now = m_deck.now();
    const FocusTimer timer = m_deck.state().timer();
    const auto phase = timer.phase(now);
    using Phase = FocusTimer::Phase;
    m_stepper->setVisible(phase == Phase::Idle);
    m_stepper->setMinutes(timer.minutes);
    m_time->setVisible(phase != Phase::Idle);
    if (phase == Phase::Finished) {
        m_time->setText(QStringLiteral("Time's up"));
        setTextColor(m_time, orange());
    } else if (phase != Phase::Idle) {
        m_time->setText(QString::fromStdString(FocusTimer::clockText(timer.remainingAt(now))));
        setTextColor(m_time, phase == Phase::Running ? palette().color(QPalette::WindowText)
                                                     : secondaryColor(palette()));
    }
    m_start->setText(phase == Phase::Running  ? QStringLiteral("Pause")
                     : phase == Phase::Paused ? QStringLiteral("Resume")
                                              : QStringLiteral("Start Focus"));
    m_reset->setVisible(phase != Phase::Idle);
}

}  // namespace velmora::ui
