#pragma once
// The voice-agent block of the panel: the "Voice agent" picker, the chosen agent's option or
// explanation, the custom command field; and the button that copies the chosen agent's set-up
// command. The controls are bound to the companion's settings, which store every change at once.
// Borrowed: the voice requests object must outlive these widgets.
// Thread: main (GUI) only.

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class VoiceAgentSettings final : public QWidget {
    Q_OBJECT

  public:
    // Longest custom command the field takes, in characters.
    static constexpr int kMaxCustomCommandLength = 4096;

    explicit VoiceAgentSettings(PanelSources::Voice& voice, QWidget* parent = nullptr);

  private:
    QHBoxLayout* buildPickerRow();
    void connectControls();
    void refresh();
    void fitCustomField();
    // The entry selected in the picker's list becomes the choice.
    void chooseSelectedEntry();

    PanelSources::Voice& m_voice;
    QComboBox* m_picker;
    QCheckBox* m_fast;
    QLabel* m_explanation;
    QPlainTextEdit* m_custom;
};

// The set-up copy button: "Copy <agent> setup" ("Copy MCP URL" for a custom command), whose
// tooltip is exactly the text it copies; after a press it reads "Copied" for `copiedFor`.
class SetupCopyButton final : public QPushButton {
    Q_OBJECT

  public:
    SetupCopyButton(PanelSources::Voice& voice, QString endpointURL,
                    std::chrono::milliseconds copiedFor = std::chrono::seconds(2),
                    QWidget* parent = nullptr);

    // What a press copies for the chosen agent.
    QString setupText() const;

  private:
    void copy();
    void refresh();

    PanelSources::Voice& m_voice;
    QString m_endpointURL;
    std::chrono::milliseconds m_copiedFor;
    bool m_copied = false;
};

}  // namespace velmora::ui
