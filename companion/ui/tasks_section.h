#pragma once
// The panel's tasks: a scrolling list of task rows (as high as its rows, at most
// kTaskListMaxHeight or the lower limit the panel sets to fit the screen, rows 2 points apart),
// or the hint "No tasks yet. …" when there are none;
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
    // The panel lets the list get this low (about three rows) before anything else scrolls.
    static constexpr int kTaskListMinHeight = 100;
    static constexpr int kMaxTitleLength = 1000;

    explicit TasksSection(PanelSources::Deck& deck, QWidget* parent = nullptr);
    void refresh();

    // The list's height limit, at most kTaskListMaxHeight (lower ones are raised to the
    // minimum); it scrolls what does not fit.
    void setListHeightLimit(int limit);
    // The height the list's rows ask for at the section's `width`, up to kTaskListMaxHeight; 0
    // without tasks. That width is also the one the rows are measured at until they are shown.
    int wantedListHeight(int width);
    // The keyboard focus in the add-task field.
    void focusNewTask() { m_newTask->setFocus(Qt::OtherFocusReason); }
    // The list's height now; 0 without tasks.
    int listHeight() const { return m_list->isHidden() ? 0 : m_list->minimumHeight(); }

  Q_SIGNALS:
    void rowsChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildAddRow();
    void addTask();
    void fitListHeight();
    int rowsHeight() const;
    int m_width = 332;  // the section's width until it is shown

    PanelSources::Deck& m_deck;
    QScrollArea* m_list;
    QWidget* m_rowsBox;
    QLabel* m_hint;
    KeyedRows<Uuid, TaskRow> m_rows;
    QLineEdit* m_newTask = nullptr;
    QPushButton* m_add = nullptr;
    int m_listLimit = kTaskListMaxHeight;
};

}  // namespace velmora::ui
