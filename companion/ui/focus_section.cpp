#include "companion/ui/focus_section.h"

#include <QAbstractSpinBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <functional>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

// The focus length: reads "25 min"; its arrows (and the arrow keys) step along
// FocusTimer::step's ladder.
class MinutesStepper final : public QAbstractSpinBox {
  public:
    explicit MinutesStepper(std::function<void(std::int64_t)> onStep, QWidget* parent)
        : QAbstractSpinBox(parent), m_onStep(std::move(onStep)) {
        lineEdit()->setReadOnly(true);
        setAlignment(Qt::AlignCenter);
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        setFont(styledFont(TextStyle::Caption, QAbstractSpinBox::font()));
        setAccessibleName(QStringLiteral("Focus minutes"));
        setMinutes(FocusTimer::defaultMinutes);
    }

    void setMinutes(std::int64_t minutes) {
        m_minutes = minutes;
        lineEdit()->setText(QStringLiteral("%1 min").arg(minutes));
        update();
    }

    void stepBy(int steps) override {
        std::int64_t m = m_minutes;
        for (int i = 0; i < std::abs(steps); ++i)
            m = FocusTimer::step(m, steps > 0 ? 1 : -1);
        if (m != m_minutes)
            m_onStep(m);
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
    std::function<void(std::int64_t)> m_onStep;
    std::int64_t m_minutes = FocusTimer::defaultMinutes;
};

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
