#pragma once
// A section of the panel that folds to one line: a header button (an arrow and the section's
// title, followed by a summary of what it holds while it is folded) over the section's widgets.
// A click on the header, Space or Enter on it, or its Press or Toggle action opens or folds it
// (the user's choice, kept until forgetChoice()); the panel folds and opens it too, to make room
// (setOpen), which is no choice of the user's.
// Thread: main (GUI) only.

#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

namespace velmora::ui {

class Fold final : public QWidget {
    Q_OBJECT

  public:
    Fold(const QString& title, QWidget* parent = nullptr);

    // The column that holds the section's widgets.
    QVBoxLayout* bodyColumn() const;
    QWidget* body() const { return m_body; }
    QToolButton* header() const { return m_header; }

    // What the header says after the title while the section is folded ("Rain", "Codex").
    void setSummary(const QString& summary);
    bool isOpen() const { return !m_body->isHidden(); }
    void setOpen(bool open);
    // Opened (true) or folded (false) by the user since the last forgetChoice(), or neither.
    std::optional<bool> userChoice() const { return m_choice; }
    void forgetChoice() { m_choice.reset(); }
    // How much taller the section is open than folded, at `width`.
    int openExtraHeight(int width) const;

  Q_SIGNALS:
    void toggledByUser(bool open);

  private:
    void refreshHeader();

    QToolButton* m_header;
    QWidget* m_body;
    QString m_title;
    QString m_summary;
    std::optional<bool> m_choice;
};

}  // namespace velmora::ui
