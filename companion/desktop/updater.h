#pragma once
// Checks for a newer Velmora in the update feed whose address is fixed when Velmora is built
// (VELMORA_UPDATE_FEED_URL). Scheduled checks run in the background shortly after construction
// and then once a day; a newer version found by one of them is announced once, as a gentle
// reminder (updateReminder), and remembered in the settings so that it is not announced again.
// checkNow() is the "Check for Updates…" command: it reports its start and its result.
// With no feed configured nothing is fetched, and checkNow() answers that updates come from the
// package manager.
//
// Bounds: the feed is fetched over https only (http to 127.0.0.1 only when a test allows it, also
// for redirects), within a time limit (15 s), and refused once it exceeds a size limit (64 KiB),
// without reading the rest. The feed only names a web page; nothing is downloaded or run.
//
// Owns its QNetworkAccessManager and timers. Thread: main only; never blocks it.
// Failure: a failed check is a result with the reason in words (checkFinished for checkNow(),
// a log line for a scheduled check); nothing throws.

#include <QDateTime>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "companion/desktop/update_feed.h"

class QNetworkAccessManager;

namespace velmora {

struct UpdateCheckResult {
    enum class Kind {
        UpdateAvailable,  // `update` is the newer release
        UpToDate,         // the feed names this version or an older one
        NotConfigured,    // no feed: updates come from the package manager
        Failed,           // `text` says why
    };
    Kind kind = Kind::Failed;
    std::optional<UpdateInfo> update;
    QString text;  // a sentence for the dialog
};

struct UpdaterOptions {
    // Empty: no feed (see Updater::configuredFeedUrl()).
    QUrl feedUrl;
    // Empty: the version Velmora was built as.
    QString currentVersion;
    std::chrono::milliseconds firstCheckDelay{std::chrono::seconds(30)};
    // How often the schedule looks at the clock; a check runs once checkInterval has passed
    // since the last one. Looking at the wall clock, not at one long timer, keeps the daily
    // check after a suspend.
    std::chrono::milliseconds pollInterval{std::chrono::hours(1)};
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
    qint64 maxFeedBytes = 64 * 1024;
    // Tests only: allow plain http to 127.0.0.1.
    bool allowLoopbackHttp = false;
    // False: no scheduled checks (checkNow() still works).
    bool scheduledChecks = true;
    // Now, for the schedule; empty: the system clock.
    std::function<QDateTime()> clock;
    // Empty: the companion's settings file (companionSettingsFile() in program_folders.h).
    QString settingsFile;
};

class Updater final : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxRemindedVersions = 20;

    // The feed address Velmora was built with; empty when none.
    static QUrl configuredFeedUrl();
    // The default options with the built-in feed address.
    static UpdaterOptions defaultOptions();

    explicit Updater(UpdaterOptions options = defaultOptions(), QObject* parent = nullptr);
    ~Updater() override;

    bool isConfigured() const { return !m_options.feedUrl.isEmpty(); }
    bool isChecking() const { return m_reply != nullptr; }
    QString currentVersion() const { return m_options.currentVersion; }

    // Checks at once. Emits checkStarted() (unless no feed is configured) and later exactly one
    // checkFinished(). A call while a check is running joins that check.
    void checkNow();

  Q_SIGNALS:
    void checkStarted();
    void checkFinished(const velmora::UpdateCheckResult& result);
    // A scheduled check found this newer version, which was not announced before.
    void updateReminder(const velmora::UpdateInfo& update);

  private:
    void scheduledTick();
    void startFetch();
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();
    void abortWith(const QString& reason);
    void finish(UpdateCheckResult result);
    UpdateCheckResult resultFromBody(const QByteArray& body) const;
    bool isAllowedAddress(const QUrl& url) const;
    bool wasReminded(const QVersionNumber& version) const;
    void rememberReminded(const QVersionNumber& version);

    UpdaterOptions m_options;
    std::unique_ptr<QSettings> m_settings;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;
    QString m_abortReason;
    bool m_manualWaiting = false;
    QDateTime m_lastCheckAt;
    QTimer m_firstCheck;
    QTimer m_poll;
    QTimer m_deadline;
};

// The texts of the checks, for the dialog and the tests.
QString updateCheckingText();
QString updateNotConfiguredText();
QString updateAvailableText(const QString& newVersion, const QString& currentVersion);

}  // namespace velmora

Q_DECLARE_METATYPE(velmora::UpdateCheckResult)
Q_DECLARE_METATYPE(velmora::UpdateInfo)
