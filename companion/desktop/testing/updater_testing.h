#pragma once
// Shared steps of the updater and dialog tests.
// Thread: main only.

#include <QSignalSpy>
#include <QTemporaryDir>

#include "companion/desktop/testing/feed_server.h"
#include "companion/desktop/updater.h"

namespace velmora::testing {

// Options for an updater that checks `server`, only on request, as version `current`, with its
// settings in `dir`.
inline UpdaterOptions loopbackOptions(const FeedServer& server, const QTemporaryDir& dir,
                                      const QString& current = QStringLiteral("1.0")) {
    UpdaterOptions options;
    options.feedUrl = server.url();
    options.currentVersion = current;
    options.allowLoopbackHttp = true;
    options.scheduledChecks = false;
    options.settingsFile = dir.filePath(QStringLiteral("Velmora.conf"));
    return options;
}

// Runs checkNow() and waits for its one result.
inline UpdateCheckResult checkAndWait(Updater& updater, int timeoutMs = 10000) {
    QSignalSpy finished(&updater, &Updater::checkFinished);
    updater.checkNow();
    if (!finished.wait(timeoutMs))
        return UpdateCheckResult{UpdateCheckResult::Kind::Failed, {}, QStringLiteral("no result")};
    return finished.at(0).at(0).value<UpdateCheckResult>();
}

}  // namespace velmora::testing
