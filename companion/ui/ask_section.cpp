#include "companion/ui/ask_section.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "companion/ui/section_parts.h"
#include "companion/ui/ui_style.h"
#include "companion/voice/voice_requests.h"
#include "kit/model/text.h"

namespace velmora::ui {

namespace {

// A small spinning progress indicator; it animates only while shown.
class Spinner final : public QWidget {
  public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(16, 16);
        setAccessibleName(QStringLiteral("Working"));
        m_timer.setInterval(80);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 12;
            update();
        });
    }

  protected:
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        const QColor base = secondaryColor(palette());
        for (int i = 0; i < 12; ++i) {
            QColor c = base;
            c.setAlphaF(float(0.15 + 0.85 * ((i + 12 - m_step) % 12) / 11.0));
            p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, 3.5), QPointF(0, 7));
            p.rotate(-30);
        }
    }

  private:
    QTimer m_timer;
    int m_step = 0;
};

}  // namespace

AskSection::AskSection(PanelSources::Voice& voice, QWidget* parent)
    : QWidget(parent), m_voice(voice) {
    auto* box = sectionColumn(this, 6);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_question = new QLineEdit(this);
    m_question->setObjectName(QStringLiteral("questionField"));
    m_question->setPlaceholderText(QStringLiteral("Ask your agent\u2026"));
    m_question->setAccessibleName(QStringLiteral("Ask your agent"));
    m_question->setMaxLength(int(VoiceRequests::kMaxTypedQuestion));
    m_ask = new QPushButton(QStringLiteral("Ask"), this);
    m_ask->setObjectName(QStringLiteral("askButton"));
    m_ask->setAutoDefault(false);
    m_spinner = new Spinner(this);
    m_spinner->setObjectName(QStringLiteral("askSpinner"));
    row->addWidget(m_question, 1);
    row->addWidget(m_ask);
    row->addWidget(m_spinner);
    box->addLayout(row);
    m_reply = wrappedLabel(QString(), this);
    m_reply->setObjectName(QStringLiteral("lastReply"));
    m_reply->setTextFormat(Qt::PlainText);
    m_reply->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    styleLabel(m_reply, TextStyle::Callout, true);
    box->addWidget(m_reply);
    connect(m_question, &QLineEdit::textChanged, this, &AskSection::refresh);
    connect(m_question, &QLineEdit::returnPressed, this, &AskSection::ask);
    connect(m_ask, &QPushButton::clicked, this, &AskSection::ask);
}

void AskSection::refresh() {
    const bool busy = m_voice.askBusy();
    m_question->setEnabled(!busy);
    m_ask->setVisible(!busy);
    m_ask->setEnabled(!blankOfSpacesAndTabs(m_question->text()));
    m_spinner->setVisible(busy);
    const auto& reply = m_voice.lastReply();
    m_reply->setVisible(reply.has_value());
    m_reply->setText(reply.value_or(QString()));
}

void AskSection::ask() {
    if (m_voice.askBusy())
        return;
    const QString question =
        QString::fromStdString(text::trimmed(m_question->text().toStdString()));
    if (question.isEmpty())
        return;
    m_voice.askFromPanel(question);
    m_question->clear();
}

}  // namespace velmora::ui
