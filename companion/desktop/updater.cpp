/*
 * Fetches the update feed, compares its version with the running one and reports the outcome. A
 * check begins in checkNow() or in a timer, goes through startFetch() and the reply's signals to
 * onFinished(), and ends in finish(). One fetch runs at a time, held in m_reply; m_manualWaiting
 * records whether somebody asked for its result. Asked-for results go out as checkFinished, while
 * a scheduled check speaks up only for a version not yet remembered in the settings. Refusals and
 * timeouts abort the reply and so take the same path to the end.
 */
#include "companion/desktop/updater.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "kit/link/program_folders.h"

namespace velmora {

Q_LOGGING_CATEGORY(lcUpdates, "velmora.desktop.updates", QtInfoMsg)

namespace {

const QString kRemindedKey = QStringLiteral("updates/remindedVersions");
constexpr int kMaxRedirects = 3;

// The reason lands in mid-sentence, before the full stop, so callers pass it in lower case and
// without closing punctuation.
QString failedText(const QString& reason) {
    return QStringLiteral("Could not check for updates: %1.").arg(reason);
}

}  // namespace

QString updateCheckingText() {
    return QStringLiteral("Checking for updates…");
}

QString updateAvailableText(const QString& newVersion, const QString& currentVersion) {
    return QStringLiteral("Velmora %1 is available. You have %2.").arg(newVersion, currentVersion);
}

QString updateNotConfiguredText() {
    return QStringLiteral(
        "This Velmora has no update feed, so it does not look for updates itself. A package "
        "you built is updated by building a newer one from the source and installing it; a "
        "package from a repository is updated by your package manager.");
}

// The address is fixed at build time. Strict parsing turns a malformed one into an invalid URL
// instead of repairing it.
QUrl Updater::configuredFeedUrl() {
    return QUrl(QStringLiteral(VELMORA_UPDATE_FEED_URL), QUrl::StrictMode);
}

UpdaterOptions Updater::defaultOptions() {
    UpdaterOptions options;
    options.feedUrl = configuredFeedUrl();
    return options;
}

Updater::Updater(UpdaterOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    // Registration lets these types travel through queued connections and be stored in a QVariant,
    // as signal spies do.
    qRegisterMetaType<UpdateCheckResult>();
    qRegisterMetaType<UpdateInfo>();
    if (m_options.currentVersion.isEmpty())
        m_options.currentVersion = QStringLiteral(VELMORA_VERSION);
    if (!m_options.clock)
        m_options.clock = [] { return QDateTime::currentDateTimeUtc(); };
    m_settings = m_options.settingsFile.isEmpty()
                     ? std::make_unique<QSettings>(companionSettingsFile(), QSettings::IniFormat)
                     : std::make_unique<QSettings>(m_options.settingsFile, QSettings::IniFormat);
    m_network = new QNetworkAccessManager(this);

    // One timer limits the whole fetch, redirects included, because startFetch() starts it once
    // and no progress restarts it.
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { abortWith(QStringLiteral("the update server did not answer in time")); });

    // The first check comes after its own delay and then starts the polling, even if it was
    // skipped because a manual check was running. A poll merely asks scheduledTick() whether a
    // check is due. As that compares clock times, hours spent suspended count as well.
    if (m_options.scheduledChecks && isConfigured()) {
        m_firstCheck.setSingleShot(true);
        m_firstCheck.setInterval(m_options.firstCheckDelay);
        connect(&m_firstCheck, &QTimer::timeout, this, [this] {
            if (!isChecking())
                startFetch();
            m_poll.start();
        });
        m_poll.setInterval(m_options.pollInterval);
        connect(&m_poll, &QTimer::timeout, this, &Updater::scheduledTick);
        m_firstCheck.start();
    }
}

Updater::~Updater() {
    if (m_reply) {
        // abort() can emit finished at once. Disconnecting first keeps onFinished() from running,
        // and emitting results, on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void Updater::checkNow() {
    if (!isConfigured()) {
        UpdateCheckResult result;
        result.kind = UpdateCheckResult::Kind::NotConfigured;
        result.text = updateNotConfiguredText();
        // Delivered from the event loop like every other answer, so callers connect once.
        QMetaObject::invokeMethod(
            this, [this, result] { Q_EMIT checkFinished(result); }, Qt::QueuedConnection);
        return;
    }
    // Set before looking for a running fetch, so a request made during a scheduled check joins it
    // and gets its result. Several requests during one fetch share a single checkFinished.
    m_manualWaiting = true;
    Q_EMIT checkStarted();
    if (!isChecking())
        startFetch();
}

void Updater::scheduledTick() {
    if (isChecking())
        return;
    const QDateTime now = m_options.clock();
    // The interval is counted in milliseconds. With 24 hours (86,400,000) and a last check at
    // 10:00, a tick at 12:00 sees 7,200,000 and returns; a tick at 09:30, after the clock was set
    // back, starts a check. Manual checks move m_lastCheckAt too and so postpone the next
    // scheduled one.
    const auto interval = static_cast<qint64>(m_options.checkInterval.count());
    // A clock set back before the last check counts as a day having passed.
    if (m_lastCheckAt.isValid() && now >= m_lastCheckAt && m_lastCheckAt.msecsTo(now) < interval)
        return;
    startFetch();
}

bool Updater::isAllowedAddress(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QStringLiteral("https"))
        return true;
    return m_options.allowLoopbackHttp && url.scheme() == QStringLiteral("http") &&
           url.host() == QStringLiteral("127.0.0.1");
}

void Updater::startFetch() {
    // Noted before anything can fail, so a failed check also waits out the full interval instead
    // of being retried at each poll.
    m_lastCheckAt = m_options.clock();
    if (!isAllowedAddress(m_options.feedUrl)) {
        UpdateCheckResult result;
        result.text = failedText(QStringLiteral("the update address is not an https address"));
        QMetaObject::invokeMethod(
            this, [this, result] { finish(result); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(m_options.feedUrl);
    // Under this policy the reply stops at a redirect until redirectAllowed is emitted, which lets
    // the handler below inspect the target before any request goes there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Velmora/%1").arg(m_options.currentVersion));
    request.setRawHeader("Accept", "application/json");

    m_body.clear();
    m_abortReason.clear();
    // The loopback server of a test is reached directly, whatever proxy the environment names.
    m_network->setProxy(m_options.allowLoopbackHttp ? QNetworkProxy(QNetworkProxy::NoProxy)
                                                    : QNetworkProxy(QNetworkProxy::DefaultProxy));
    m_reply = m_network->get(request);
    // Backpressure: the network thread stops reading once this much waits unread, so an
    // oversized answer is refused after about maxFeedBytes, not after all of it.
    m_reply->setReadBufferSize(m_options.maxFeedBytes + 1);
    connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl& target) {
        if (isAllowedAddress(target))
            Q_EMIT m_reply->redirectAllowed();
        else
            abortWith(
                QStringLiteral("the update server redirected to an address that is not "
                               "https"));
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &Updater::onMetaDataChanged);
    connect(m_reply, &QNetworkReply::readyRead, this, &Updater::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &Updater::onFinished);
    m_deadline.start(m_options.timeout);
}

void Updater::onMetaDataChanged() {
    if (!m_reply)
        return;
    // A declared length over the limit ends the fetch before the body is read. An answer without
    // one is caught by the counting in onReadyRead().
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_options.maxFeedBytes)
        abortWith(QStringLiteral("the update information is larger than %1 KiB")
                      .arg(m_options.maxFeedBytes / 1024));
}

void Updater::onReadyRead() {
    if (!m_reply)
        return;
    // Reads at most one byte past the limit, which is enough to prove the body too large. With a
    // limit of 65,536 and 65,000 bytes held, it takes up to 537; reaching 65,537 aborts.
    m_body += m_reply->read(m_options.maxFeedBytes + 1 - m_body.size());
    if (m_body.size() > m_options.maxFeedBytes)
        abortWith(QStringLiteral("the update information is larger than %1 KiB")
                      .arg(m_options.maxFeedBytes / 1024));
}

// The first reason wins, so a later timeout cannot replace it. Since abort() may run onFinished()
// before returning, m_reply can be null afterwards and callers must not touch it.
void Updater::abortWith(const QString& reason) {
    if (!m_reply || !m_abortReason.isEmpty())
        return;
    m_abortReason = reason;
    m_reply->abort();  // emits finished, now or from the event loop
}

void Updater::onFinished() {
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    // Cleared before any result is emitted, so a receiver may start a new check straight away. The
    // reply is deleted later because this slot runs inside its own signal.
    m_reply = nullptr;
    m_deadline.stop();
    reply->disconnect(this);
    reply->deleteLater();

    UpdateCheckResult result;
    // The order matters: an aborted reply also carries a cancellation error, and a 404 also sets a
    // network error. Testing the abort reason, then the status, then the error keeps the most
    // specific sentence.
    if (!m_abortReason.isEmpty()) {
        result.text = failedText(m_abortReason);
    } else {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200) {
            result.text = failedText(
                QStringLiteral("the update server answered with status %1").arg(status.toInt()));
        } else if (reply->error() != QNetworkReply::NoError) {
            result.text = failedText(QStringLiteral("the update server could not be reached (%1)")
                                         .arg(reply->errorString()));
        } else {
            // Picks up bytes that arrived after the last readyRead, under the same limit.
            m_body += reply->read(m_options.maxFeedBytes + 1 - m_body.size());
            if (m_body.size() > m_options.maxFeedBytes)
                result.text = failedText(QStringLiteral("the update information is larger than "
                                                        "%1 KiB")
                                             .arg(m_options.maxFeedBytes / 1024));
            else
                result = resultFromBody(m_body);
        }
    }
    // Emptied before finish(), whose signals may start another fetch that fills these members
    // again.
    m_body.clear();
    m_abortReason.clear();
    finish(std::move(result));
}

UpdateCheckResult Updater::resultFromBody(const QByteArray& body) const {
    UpdateCheckResult result;
    auto info = parseUpdateFeed(body);
    if (!info) {
        qCInfo(lcUpdates) << "update feed not valid:" << info.error().message.c_str();
        result.text = failedText(QStringLiteral("the update information is not valid"));
        return result;
    }
    // theirs is dereferenced unchecked because parseUpdateFeed() fails on a version that does not
    // read. Parts compare as numbers, so 1.10 is newer than 1.9. If the running version does not
    // read, the result is up to date.
    const auto theirs = parseVersion(info->version);
    const auto ours = parseVersion(m_options.currentVersion);
    if (ours && *theirs > *ours) {
        result.kind = UpdateCheckResult::Kind::UpdateAvailable;
        result.text = updateAvailableText(info->version, m_options.currentVersion);
    } else {
        result.kind = UpdateCheckResult::Kind::UpToDate;
        result.text = QStringLiteral("Velmora %1 is up to date.").arg(m_options.currentVersion);
    }
    // Moved last, since the texts above still use info->version. The feed's details accompany an
    // up-to-date result as well.
    result.update = std::move(*info);
    return result;
}

void Updater::finish(UpdateCheckResult result) {
    // Taken and cleared before emitting, so a receiver that calls checkNow() sets the flag for its
    // own fetch and does not lose it here.
    const bool manual = m_manualWaiting;
    m_manualWaiting = false;
    if (result.kind == UpdateCheckResult::Kind::UpdateAvailable) {
        const QVersionNumber version = *parseVersion(result.update->version);
        if (!wasReminded(version)) {
            // A version found by a manual check is remembered too, so a later scheduled check does
            // not announce what the user has already seen.
            rememberReminded(version);
            // Whoever asked sees it in the dialog; only a scheduled check reminds.
            if (!manual)
                Q_EMIT updateReminder(*result.update);
        }
    } else if (result.kind == UpdateCheckResult::Kind::Failed && !manual) {
        qCInfo(lcUpdates).noquote() << result.text;
    }
    if (manual)
        Q_EMIT checkFinished(result);
}

// Entries are compared as versions, not text: a stored "2" matches a feed's 2.0. An entry that
// does not read is skipped.
bool Updater::wasReminded(const QVersionNumber& version) const {
    const QStringList reminded = m_settings->value(kRemindedKey).toStringList();
    for (const QString& text : reminded) {
        const auto known = parseVersion(text);
        if (known && *known == version)
            return true;
    }
    return false;
}

void Updater::rememberReminded(const QVersionNumber& version) {
    QStringList reminded = m_settings->value(kRemindedKey).toStringList();
    reminded.append(version.toString());
    // The oldest entries go first, so the list stays bounded; a version dropped from it counts as
    // not announced.
    while (reminded.size() > kMaxRemindedVersions)
        reminded.removeFirst();
    m_settings->setValue(kRemindedKey, reminded);
    // Writing at once keeps the reminder from repeating if the program ends abruptly. A failed
    // save is only logged, and the check's result still goes out.
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcUpdates) << "could not save the announced versions:" << m_settings->fileName();
}

}  // namespace velmora
