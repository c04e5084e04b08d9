#pragma once
// The panel's tasks: a scrolling list of task rows (as high as its rows, at most
// kTaskListMaxHeight, rows 2 points apart), or the hint "No tasks yet. …" when there are none;
// below it the add-task field with its "Add" button, which adds the trimmed title (not made
// current) and empties the field. Rows follow the tasks by id.
// Borrowed: the deck must outlive the section.
// Thread: main (GUI) only.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "companion/ui/keyed_rows.h"
#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class TaskRow;

class TasksSection final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kTaskListMaxHeight = 260;
    static constexpr int kMaxTitleLength = 1000;

    explicit TasksSection(PanelSources::Deck& deck, QWidget* parent = nullptr);
    void refresh();

  Q_SIGNALS:
    void rowsChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildAddRow();
    void addTask();
    void fitListHeight();

    PanelSources::Deck& m_deck;
    QScrollArea* m_list;
    QWidget* m_rowsBox;
    QLabel* m_hint;
    KeyedRows<Uuid, TaskRow> m_rows;
    QLineEdit* m_newTask = nullptr;
    QPushButton* m_add = nullptr;
};

}  // namespace velmora::ui
