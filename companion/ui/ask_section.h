#pragma once
// The panel's question to the voice agent: the ask field and "Ask" (replaced by a spinning
// indicator while a request runs, when the field is disabled too), and below them the agent's
// last reply. One question at a time; blank questions do nothing.
// Borrowed: the voice requests object must outlive the section.
// Thread: main (GUI) only.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class AskSection final : public QWidget {
    Q_OBJECT

  public:
    explicit AskSection(PanelSources::Voice& voice, QWidget* parent = nullptr);
    void refresh();

  private:
    void ask();

    PanelSources::Voice& m_voice;
    QLineEdit* m_question;
    QPushButton* m_ask;
    QWidget* m_spinner;
    QLabel* m_reply;
};

}  // namespace velmora::ui
