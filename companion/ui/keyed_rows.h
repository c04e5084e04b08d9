#pragma once
// Rows that follow a list's items by key, in the list's order, inside one container widget: a
// row is made for a new key, kept (with its hover and focus) while its key stays, moved when the
// order changes, and retired when its key leaves the list. The container is hidden while it has
// no rows, so an empty list takes no room and no spacing in its section. A retired row that held
// the keyboard focus hands it to the row now in its place (the next one, else the one before),
// before it goes, so that a keyboard or screen-reader user who removed a row stays in the list.
// Owns: nothing; the rows are children of the container.
// Thread: main (GUI) only.

#include <QApplication>
#include <QBoxLayout>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace velmora::ui {

// The first control under `root`, in layout order, that Tab stops at and that is shown; null
// when there is none.
QWidget* firstFocusable(QWidget* root);

template <class Key, class Row>
class KeyedRows {
  public:
    using Make = std::function<Row*(QWidget* container)>;

    // `container` has a QBoxLayout; rows go before anything else in it.
    KeyedRows(QWidget* container, Make make) : m_container(container), m_make(std::move(make)) {}

    // One row per distinct key of `items`, in order; `fill(row, item)` shows the item. True when
    // a row was made or retired.
    template <class Items, class KeyOf, class Fill>
    bool sync(const Items& items, KeyOf keyOf, Fill fill) {
        auto* box = static_cast<QBoxLayout*>(m_container->layout());
        // Where the row with the keyboard focus stood, if one has it.
        QWidget* focus = QApplication::focusWidget();
        Row* focused = nullptr;
        int focusedAt = -1;
        for (auto& [key, row] : m_rows)
            if (focus && row->isAncestorOf(focus)) {
                focused = row;
                focusedAt = box->indexOf(row);
            }
        std::map<Key, Row*> next;
        std::vector<Row*> shown;
        bool changed = false;
        int index = 0;
        for (const auto& item : items) {
            const Key key = keyOf(item);
            if (next.count(key))
                continue;  // one row per key
            Row* row = take(key);
            if (!row) {
                row = m_make(m_container);
                changed = true;
            }
            fill(*row, item);
            if (box->indexOf(row) != index)
                box->insertWidget(index, row);
            // Shown now rather than when the event loop gets to it, so that the container's
            // size is right at once.
            row->setVisible(true);
            ++index;
            next.emplace(key, row);
            shown.push_back(row);
        }
        if (focused && !shown.empty() &&
            std::find(shown.begin(), shown.end(), focused) == shown.end()) {
            Row* heir =
                shown[std::min<std::size_t>(std::size_t(std::max(0, focusedAt)), shown.size() - 1)];
            if (QWidget* first = firstFocusable(heir))
                first->setFocus(Qt::OtherFocusReason);
        }
        for (auto& [key, row] : m_rows) {
            retire(box, row);
            changed = true;
        }
        m_rows = std::move(next);
        m_container->setVisible(!m_rows.empty());
        return changed;
    }

    bool empty() const { return m_rows.empty(); }
    std::size_t size() const { return m_rows.size(); }

  private:
    Row* take(const Key& key) {
        auto it = m_rows.find(key);
        if (it == m_rows.end())
            return nullptr;
        Row* row = it->second;
        m_rows.erase(it);
        return row;
    }

    // Later, not at once: the press on one of the row's own buttons (Delete, Forget, Allow) may
    // still be on the stack.
    static void retire(QBoxLayout* box, QWidget* row) {
        box->removeWidget(row);
        row->hide();
        row->deleteLater();
    }

    QWidget* m_container;
    Make m_make;
    std::map<Key, Row*> m_rows;
};

// A container for keyed rows: a column with `spacing` and no margins.
QWidget* rowContainer(const QString& objectName, int spacing, QWidget* parent);

}  // namespace velmora::ui
