/*
 * Shows the watch's settings as check boxes and sends each click back to the watch. A click calls
 * the watch, said() shows or clears the refusal, and refresh() then reads every switch and row
 * again from the settings, so the watch holds the only lasting state. A change announced by the
 * watch updates the two switches and changed() at once, while the program rows wait for a short
 * timer.
 */
#include "companion/ui/notifications_section.h"

#include <QHBoxLayout>
#include <algorithm>

namespace velmora::ui {

NotificationsSection::NotificationsSection(NotificationWatch& watch, QWidget* parent)
    : QWidget(parent), m_watch(watch) {
    setObjectName(QStringLiteral("notificationsSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_watching =
        new QCheckBox(QStringLiteral("Show the notifications of the programs below"), this);
    m_watching->setObjectName(QStringLiteral("watchNotifications"));
    m_quiet = new QCheckBox(QStringLiteral("Quiet: none reaches the displays"), this);
    m_quiet->setObjectName(QStringLiteral("quiet"));
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("notificationsProblem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: #e5484d;"));
    m_problem->hide();
    m_empty = new QLabel(QStringLiteral("Programs appear here once they notify."), this);
    m_empty->setWordWrap(true);
    column->addWidget(m_watching);
    column->addWidget(m_quiet);
    column->addWidget(m_problem);
    column->addWidget(m_empty);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(2);
    column->addLayout(m_rows);
    // clicked() is not emitted by setChecked(), so the refreshes can set the boxes without writing
    // the same value back to the watch.
    connect(m_watching, &QCheckBox::clicked, this,
            [this](bool on) { said(m_watch.setWatching(on)); });
    connect(m_quiet, &QCheckBox::clicked, this, [this](bool on) { said(m_watch.setQuiet(on)); });
    // A flood of new programs redraws the list once.
    m_later.setSingleShot(true);
    // Starting a running timer begins its interval again, so a burst of changes ends in one
    // refresh() 100 ms after the last of them.
    m_later.setInterval(100);
    connect(&m_later, &QTimer::timeout, this, &NotificationsSection::refresh);
    connect(&m_watch, &NotificationWatch::settingsChanged, this, [this] {
        refreshSwitches();
        m_later.start();
    });
    refresh();
}

QString NotificationsSection::summary() const {
    const WatchSettings& settings = m_watch.settings();
    // The order decides what is said: with watching off the answer is "off" even if Quiet is set,
    // and Quiet hides the count.
    if (!settings.notifications)
        return QStringLiteral("off");
    if (settings.quiet)
        return QStringLiteral("Quiet");
    // Counts allowed programs, not known ones: three programs with one allowed give "1 program
    // shown", and none allowed gives "0 programs shown".
    const auto shown = std::count_if(settings.programs.begin(), settings.programs.end(),
                                     [](const WatchedProgram& p) { return p.allowed; });
    return shown == 1 ? QStringLiteral("1 program shown")
                      : QStringLiteral("%1 programs shown").arg(shown);
}

void NotificationsSection::said(const Result<std::string, std::string>& change) {
    if (change) {
        m_problem->hide();
    } else {
        m_problem->setText(QString::fromStdString(change.error()));
        m_problem->setAccessibleName(m_problem->text());
        m_problem->show();
    }
    // Needed after a refusal too: the clicked box has already flipped itself, and reading the
    // settings again puts it back to what the watch holds.
    refresh();
}

void NotificationsSection::refreshSwitches() {
    m_watching->setChecked(m_watch.settings().notifications);
    m_quiet->setChecked(m_watch.settings().quiet);
    Q_EMIT changed();
}

void NotificationsSection::refresh() {
    const WatchSettings& settings = m_watch.settings();
    m_watching->setChecked(settings.notifications);
    m_quiet->setChecked(settings.quiet);
    // The rows are few (at most 200) and change rarely: made again.
    // Later, not now: a row's own switch may be what asked for this.
    for (QWidget* row : m_programRows) {
        // Hidden at once, since deletion waits for the event loop and the old rows would otherwise
        // stand beside the new ones until then.
        row->hide();
        row->deleteLater();
    }
    m_programRows.clear();
    m_empty->setVisible(settings.programs.empty());
    for (const WatchedProgram& program : settings.programs) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 0, 0, 0);
        const QString name = QString::fromStdString(program.name);
        auto* shown = new QCheckBox(name, row);
        shown->setChecked(program.allowed);
        shown->setAccessibleName(QStringLiteral("Show notifications of ") + name);
        auto* body = new QCheckBox(QStringLiteral("with text"), row);
        body->setChecked(program.body);
        body->setEnabled(program.allowed);
        body->setAccessibleName(QStringLiteral("Show the text of notifications of ") + name);
        line->addWidget(shown, 1);
        line->addWidget(body);
        // The handlers run long after this loop, when the settings may have changed, so they keep
        // their own copy of the name rather than a reference into the list.
        const std::string key = program.name;
        connect(shown, &QCheckBox::clicked, this, [this, key, body](bool on) {
            // Allowing a program passes on the text choice its row shows. Both boxes are children
            // of the same row, so the captured one lives as long as the row does.
            said(on ? m_watch.allow(key, body->isChecked()) : m_watch.deny(key));
        });
        connect(body, &QCheckBox::clicked, this,
                [this, key](bool on) { said(m_watch.allow(key, on)); });
        m_rows->addWidget(row);
        m_programRows.push_back(row);
    }
    Q_EMIT changed();
}

}  // namespace velmora::ui
