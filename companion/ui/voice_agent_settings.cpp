#include "companion/ui/voice_agent_settings.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QVBoxLayout>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

namespace {

// The multi-line custom command field: monospaced, two to four lines, Tab leaves it.
QPlainTextEdit* makeCustomCommandField(QWidget* parent) {
    auto* field = new QPlainTextEdit(parent);
    field->setObjectName(QStringLiteral("customCommandField"));
    QFont mono = styledFont(TextStyle::Caption, field->font());
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    field->setFont(mono);
    field->setPlaceholderText(QStringLiteral("e.g. my-agent -p \"$VELMORA_PROMPT\""));
    field->setTabChangesFocus(true);
    field->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    field->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field->setAccessibleName(QStringLiteral("Custom command"));
    // The placeholder is painted, not text: screen readers read it as the description.
    field->setAccessibleDescription(field->placeholderText());
    return field;
}

}  // namespace

VoiceAgentSettings::VoiceAgentSettings(PanelSources::Voice& voice, QWidget* parent)
    : QWidget(parent), m_voice(voice) {
    setObjectName(QStringLiteral("voiceSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addLayout(buildPickerRow());

    m_fast = new QCheckBox(QStringLiteral("Fast replies (Haiku)"), this);
    m_fast->setObjectName(QStringLiteral("fastRepliesBox"));
    m_fast->setFont(styledFont(TextStyle::Caption, m_fast->font()));
    column->addWidget(m_fast);
    m_custom = makeCustomCommandField(this);
    column->addWidget(m_custom);
    m_explanation = wrappedLabel(QString(), this);
    m_explanation->setObjectName(QStringLiteral("agentExplanation"));
    styleLabel(m_explanation, TextStyle::Caption, true);
    column->addWidget(m_explanation);

    connectControls();
    refresh();
}

QHBoxLayout* VoiceAgentSettings::buildPickerRow() {
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setSpacing(8);
    auto* pickerLabel = new QLabel(QStringLiteral("Voice agent"), this);
    pickerLabel->setFont(styledFont(TextStyle::Caption, pickerLabel->font()));
    m_picker = new QComboBox(this);
    m_picker->setObjectName(QStringLiteral("agentPicker"));
    m_picker->setFont(styledFont(TextStyle::Caption, m_picker->font()));
    m_picker->setAccessibleName(QStringLiteral("Voice agent"));
    for (VoiceAgent agent : kAllVoiceAgents)
        m_picker->addItem(label(agent), rawValue(agent));
    pickerLabel->setBuddy(m_picker);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(m_picker);
    pickerRow->addStretch(1);
    return pickerRow;
}

void VoiceAgentSettings::connectControls() {
    // Any change of the picker's choice is the user's: by mouse, keyboard or an assistive
    // technology (refresh() mirrors the setting with the signals blocked).
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (auto agent = voiceAgentFromRaw(m_picker->itemData(index).toString()))
            m_voice.setVoiceAgent(*agent);
    });
    // A screen reader chooses by selecting an entry of the picker's list (its Selection, or an
    // entry's action), which the combo box itself ignores.
    connect(m_picker->view()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] {
                if (!m_picker->view()->isVisible()) {
                    chooseSelectedEntry();
                    return;
                }
                // In the open list the pointer and the arrow keys move the highlight (the
                // selection and the current entry together; the selection changes first), and
                // Enter or a click chooses. A selection away from the current entry is an
                // assistive technology's choice, known once the highlight has settled.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        const auto rows = m_picker->view()->selectionModel()->selectedRows();
                        if (m_picker->view()->isVisible() && rows.size() == 1 &&
                            rows.front().row() != m_picker->view()->currentIndex().row()) {
                            chooseSelectedEntry();
                            m_picker->hidePopup();
                        }
                    },
                    Qt::QueuedConnection);
            });
    connect(m_fast, &QCheckBox::toggled, this, [this](bool on) { m_voice.setFastVoiceModel(on); });
    connect(m_custom, &QPlainTextEdit::textChanged, this, [this] {
        QString text = m_custom->toPlainText();
        if (text.size() > kMaxCustomCommandLength) {
            // Cut what was pasted past the bound; the settings never hold more.
            text.truncate(kMaxCustomCommandLength);
            const QSignalBlocker block(m_custom);
            m_custom->setPlainText(text);
            m_custom->moveCursor(QTextCursor::End);
        }
        if (text != m_voice.customVoiceCommand())
            m_voice.setCustomVoiceCommand(text);
        fitCustomField();
    });
    connect(&m_voice, &PanelSources::Voice::voiceAgentChanged, this, [this] { refresh(); });
    connect(&m_voice, &PanelSources::Voice::fastVoiceModelChanged, this, [this] { refresh(); });
    connect(&m_voice, &PanelSources::Voice::customVoiceCommandChanged, this, [this] { refresh(); });
}

void VoiceAgentSettings::chooseSelectedEntry() {
    const auto rows = m_picker->view()->selectionModel()->selectedRows();
    if (rows.size() == 1)
        m_picker->setCurrentIndex(rows.front().row());
}

void VoiceAgentSettings::refresh() {
    const VoiceAgent agent = m_voice.voiceAgent();
    {
        const QSignalBlocker block(m_picker);
        m_picker->setCurrentIndex(m_picker->findData(rawValue(agent)));
    }
    {
        const QSignalBlocker block(m_fast);
        m_fast->setChecked(m_voice.fastVoiceModel());
    }
    if (m_custom->toPlainText() != m_voice.customVoiceCommand()) {
        const QSignalBlocker block(m_custom);
        m_custom->setPlainText(m_voice.customVoiceCommand());
    }
    // Nothing installed and nothing chosen: no option of an agent that is not there.
    const bool none = m_voice.noAgentInstalled();
    m_fast->setVisible(agent == VoiceAgent::Claude && !none);
    m_custom->setVisible(agent == VoiceAgent::Custom);
    const QString text =
        none ? QStringLiteral(
                   "No voice agent is installed on this computer. Install one, then add "
                   "Velmora to it with Set up agents… below.")
             : settingsNote(agent);
    m_explanation->setText(text);
    m_explanation->setVisible(!text.isEmpty());
    fitCustomField();
}

void VoiceAgentSettings::fitCustomField() {
    // Grows downwards from two to four lines with its text.
    const QFontMetrics metrics(m_custom->font());
    const int width = std::max(50, m_custom->viewport()->width());
    const QRect bound = metrics.boundingRect(QRect(0, 0, width - 8, 100000), Qt::TextWrapAnywhere,
                                             m_custom->toPlainText());
    const int lines = std::clamp(bound.height() / std::max(1, metrics.lineSpacing()), 2, 4);
    const int frame = m_custom->frameWidth() * 2 + int(m_custom->document()->documentMargin() * 2);
    m_custom->setFixedHeight(lines * metrics.lineSpacing() + frame + 2);
}

SetupCopyButton::SetupCopyButton(PanelSources::Voice& voice, QString endpointURL,
                                 std::chrono::milliseconds copiedFor, QWidget* parent)
    : QPushButton(parent),
      m_voice(voice),
      m_endpointURL(std::move(endpointURL)),
      m_copiedFor(copiedFor) {
    setFont(styledFont(TextStyle::Caption, QPushButton::font()));
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, &SetupCopyButton::copy);
    connect(&m_voice, &PanelSources::Voice::voiceAgentChanged, this, &SetupCopyButton::refresh);
    refresh();
}

QString SetupCopyButton::setupText() const {
    return setupCommand(m_voice.voiceAgent(), m_endpointURL);
}

void SetupCopyButton::copy() {
    QGuiApplication::clipboard()->setText(setupText(), QClipboard::Clipboard);
    m_copied = true;
    refresh();
    // Each press has its own timer; the first to end turns the title back.
    QTimer::singleShot(m_copiedFor, this, [this] {
        m_copied = false;
        refresh();
    });
}

void SetupCopyButton::refresh() {
    const VoiceAgent agent = m_voice.voiceAgent();
    if (m_copied)
        setText(QStringLiteral("Copied"));
    else if (agent == VoiceAgent::Custom)
        setText(QStringLiteral("Copy MCP URL"));
    else
        setText(QStringLiteral("Copy ") + label(agent) + QStringLiteral(" setup"));
    setToolTip(setupText());
}

}  // namespace velmora::ui
