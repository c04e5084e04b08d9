#include "companion/ui/tasks_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "companion/ui/section_parts.h"
#include "companion/ui/task_row.h"

namespace velmora::ui {

namespace {

QScrollArea* taskList(QWidget* parent) {
    auto* list = new QScrollArea(parent);
    list->setObjectName(QStringLiteral("taskList"));
    list->setAccessibleName(QStringLiteral("Tasks"));
    list->setFrameShape(QFrame::NoFrame);
    list->setWidgetResizable(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab goes through the rows' buttons; the list itself is no stop of its own.
    list->setFocusPolicy(Qt::NoFocus);
    list->viewport()->setAutoFillBackground(false);
    return list;
}

}  // namespace

TasksSection::TasksSection(PanelSources::Deck& deck, QWidget* parent)
    : QWidget(parent),
      m_deck(deck),
      m_list(taskList(this)),
      m_rowsBox(rowContainer(QStringLiteral("taskRows"), 2, nullptr)),
      m_hint(calloutHint(QStringLiteral("No tasks yet. Add one here or ask your agent."), this)),
      m_rows(m_rowsBox, [&deck](QWidget* c) { return new TaskRow(deck, c); }) {
    m_rowsBox->setAutoFillBackground(false);
    static_cast<QVBoxLayout*>(m_rowsBox->layout())->addStretch(1);
    m_list->setWidget(m_rowsBox);
    // The list's height follows its rows as they are laid out: rows added while the panel is
    // open are measured once they have their real size.
    m_rowsBox->installEventFilter(this);
    m_hint->setObjectName(QStringLiteral("tasksHint"));
    m_hint->setContentsMargins(0, 6, 0, 6);
    auto* column = sectionColumn(this, 12);
    column->addWidget(m_list);
    column->addWidget(m_hint);
    buildAddRow();
}

void TasksSection::buildAddRow() {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_newTask = new QLineEdit(this);
    m_newTask->setObjectName(QStringLiteral("newTaskField"));
    m_newTask->setPlaceholderText(QStringLiteral("Add a task"));
    m_newTask->setAccessibleName(QStringLiteral("Add a task"));
    m_newTask->setMaxLength(kMaxTitleLength);
    m_newTask->setClearButtonEnabled(false);
    m_add = new QPushButton(QStringLiteral("Add"), this);
    m_add->setObjectName(QStringLiteral("addButton"));
    m_add->setAutoDefault(false);
    m_add->setEnabled(false);
    row->addWidget(m_newTask, 1);
    row->addWidget(m_add);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    connect(m_newTask, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_add->setEnabled(!blankOfSpacesAndTabs(text)); });
    connect(m_newTask, &QLineEdit::returnPressed, this, &TasksSection::addTask);
    connect(m_add, &QPushButton::clicked, this, &TasksSection::addTask);
}

void TasksSection::refresh() {
    const DeckState& state = m_deck.state();
    const bool changed = m_rows.sync(
        state.tasks(), [](const DeckTask& t) { return t.id; },
        [&](TaskRow& row, const DeckTask& task) { row.setTask(task, state.currentID == task.id); });
    const bool empty = state.tasks().empty();
    m_list->setVisible(!empty);
    m_hint->setVisible(empty);
    fitListHeight();
    if (changed)
        Q_EMIT rowsChanged();
}

void TasksSection::addTask() {
    if (m_deck.addTask(m_newTask->text().toStdString(), false))
        m_newTask->clear();
}

bool TasksSection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_rowsBox &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        fitListHeight();
    return QWidget::eventFilter(watched, event);
}

void TasksSection::setListHeightLimit(int limit) {
    limit = std::clamp(limit, kTaskListMinHeight, kTaskListMaxHeight);
    if (limit == m_listLimit)
        return;
    m_listLimit = limit;
    fitListHeight();
}

int TasksSection::rowsHeight() const {
    if (m_rows.empty())
        return 0;
    QLayout* box = m_rowsBox->layout();
    box->activate();
    // The rows' width once they are shown; before, the section's as the panel gives it.
    const int viewport = m_list->isVisible() ? m_list->viewport()->width() : 0;
    const int width = viewport > 0 ? viewport : m_width;
    const int height = box->totalHeightForWidth(width);
    return height > 0 ? height : m_rowsBox->sizeHint().height();
}

int TasksSection::wantedListHeight(int width) {
    if (width > 0)
        m_width = width;
    return std::min(rowsHeight(), kTaskListMaxHeight);
}

void TasksSection::fitListHeight() {
    if (m_rows.empty())
        return;
    const int fitted = std::min(rowsHeight(), m_listLimit);
    if (m_list->height() != fitted || m_list->minimumHeight() != fitted)
        m_list->setFixedHeight(fitted);
}

}  // namespace velmora::ui
