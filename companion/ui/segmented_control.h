#pragma once
// A row of joined, mutually exclusive buttons (a segmented control). Only a press by the user
// emits activated(); setCurrentIndex() does not, so the panel can mirror the companion's state
// without feeding it back.
// Thread: main (GUI) only.

#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <vector>

namespace velmora::ui {

class SegmentedControl final : public QWidget {
    Q_OBJECT

  public:
    explicit SegmentedControl(const QStringList& titles = {}, QWidget* parent = nullptr);

    // Replaces the segments when the titles differ; the selection is kept by index when it
    // still exists.
    void setTitles(const QStringList& titles);
    QStringList titles() const;
    // -1 selects nothing.
    void setCurrentIndex(int index);
    int currentIndex() const { return m_current; }
    QToolButton* segment(int index) const { return m_buttons.at(std::size_t(index)); }
    int count() const { return int(m_buttons.size()); }

  Q_SIGNALS:
    void activated(int index);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void applyStyle();

    std::vector<QToolButton*> m_buttons;
    int m_current = -1;
};

}  // namespace velmora::ui
