#pragma once
// The panel's desktop notifications, folded under "Desktop notifications": a switch to watch the
// desktop's notifications, the Quiet switch, and one row per program that notified: a switch to
// show its notifications and one to show their text too (off: the summary only). A refusal (a
// setting that could not be saved) is said in red under the switches. Follows the watch's
// settingsChanged(), so `velmora watch …` shows here at once.
// Acts only through the watch's setWatching(), setQuiet(), allow() and deny().
// Borrowed: the watch must outlive the section.
// Thread: main (GUI) only.

#include <QCheckBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <vector>

#include "companion/desktop/notification_watch.h"

namespace velmora::ui {

class NotificationsSection final : public QWidget {
    Q_OBJECT

  public:
    explicit NotificationsSection(NotificationWatch& watch, QWidget* parent = nullptr);

    // One line for the fold's header: "off", "Quiet", "2 programs shown".
    QString summary() const;
    void refresh();

  Q_SIGNALS:
    void changed();

  private:
    void said(const Result<std::string, std::string>& change);
    // The two switches only, at once; the rows follow within 100 ms.
    void refreshSwitches();

    NotificationWatch& m_watch;
    QCheckBox* m_watching;
    QCheckBox* m_quiet;
    QLabel* m_problem;
    QLabel* m_empty;
    QVBoxLayout* m_rows;
    std::vector<QWidget*> m_programRows;
    QTimer m_later;
};

}  // namespace velmora::ui
