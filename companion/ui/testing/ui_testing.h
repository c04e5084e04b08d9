#pragma once
// Helpers for the panel's tests and screenshots: a real Companion and its board's keeper in a
// temporary folder with a clock the caller moves, devices that ask, get remembered or connect
// without a network (through the companion's own invitation and peer bookkeeping), and image files
// made on the spot. Thread: main (GUI) only.

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QList>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <memory>

#include "companion/core/board_keeper.h"
#include "companion/core/companion.h"
#include "companion/core/testing/companion_testing.h"
#include "companion/ui/panel_sources.h"
#include "companion/voice/voice_requests.h"
#include "kit/link/peer.h"
#include "kit/link/program_folders.h"
#include "kit/wire/wire_message.h"

namespace velmora::ui::testing {

// Spins the event loop until `done` or `timeoutMs` passes; true when done.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The one object under `root` of type T with this object name; null (and a failed expectation)
// when there is none or more than one.
template <class T>
T* part(const QObject* root, const char* name) {
    const auto found = root->findChildren<T*>(QString::fromLatin1(name));
    EXPECT_EQ(found.size(), 1) << name;
    return found.size() == 1 ? found.front() : nullptr;
}

// The rows of type Row in the container named `container` under `root`, in the order shown.
template <class Row>
std::vector<Row*> rowsIn(const QObject* root, const char* container) {
    std::vector<Row*> out;
    const QWidget* box = part<QWidget>(root, container);
    if (!box || !box->layout())
        return out;
    for (int i = 0; i < box->layout()->count(); ++i)
        if (auto* row = qobject_cast<Row*>(box->layout()->itemAt(i)->widget()))
            out.push_back(row);
    return out;
}

// Whole in sight: shown, inside `window` and not cut off by a part of it that scrolls.
inline bool wholeInSight(QWidget* w, QWidget* window) {
    return w && w->isVisible() && w->visibleRegion().boundingRect() == w->rect() &&
           window->rect().contains(QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
}

// A companion in its own folder. `clock` is its time; tests move it.
struct CompanionFixture {
    QTemporaryDir dir;
    Date clock{1'800'000'000.0};
    std::unique_ptr<velmora::testing::CompanionRig> rig;
    std::unique_ptr<VoiceRequests> voiceRequests;
    std::unique_ptr<BoardKeeper> keeper;
    QList<Peer> peers;

    // Devices remembered from an earlier run, written before the companion starts.
    explicit CompanionFixture(const std::vector<KnownDevice>& remembered = {}) {
        if (!remembered.empty()) {
            QDir().mkpath(dir.filePath(QStringLiteral("data")));
            QFile file(dir.filePath(QStringLiteral("data/devices.json")));
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray::fromStdString(encodeKnownDevices(remembered)));
        }
        // The settings live in the test's private home; every fixture starts from the defaults.
        QSettings(companionSettingsFile(), QSettings::IniFormat).clear();
        rig =
            std::make_unique<velmora::testing::CompanionRig>(dir, velmora::testing::clockOf(clock));
        VoiceRelayConfig relay;
        relay.dataDirectory = rig->store.dataDirectory();
        relay.endpointURL = endpointURL(7878);
        voiceRequests = std::make_unique<VoiceRequests>(rig->companion, relay);
        BoardKeeperOptions board;
        board.clock = velmora::testing::clockOf(clock);
        keeper = std::make_unique<BoardKeeper>(rig->store, rig->link, rig->companion, board);
    }

    Companion& operator*() { return rig->companion; }
    Companion* operator->() { return &rig->companion; }
    DeviceAdmission& devices() { return rig->admission; }
    VoiceRequests& voice() { return *voiceRequests; }
    BoardKeeper& board() { return *keeper; }
    PanelSources sources() {
        return {rig->companion, rig->admission, *voiceRequests, keeper.get()};
    }

    // A notice posted as `source` would post it; the keeper's answer.
    Result<BoardAnswer, BoardRefusal> notify(const std::string& name, const std::string& text,
                                             NoticePriority priority = NoticePriority::Normal,
                                             const std::string& source = "cli", bool hold = false) {
        NoticeRequest request;
        request.name = name;
        request.notice.text = text;
        request.notice.priority = priority;
        request.notice.hold = hold;
        return keeper->notify(std::move(request), source);
    }
    Result<BoardAnswer, BoardRefusal> setCard(const std::string& name, const std::string& text,
                                              std::optional<int> progress = std::nullopt,
                                              std::optional<std::int64_t> lifetime = std::nullopt,
                                              const std::string& source = "http") {
        CardRequest request;
        request.card.name = name;
        request.card.text = text;
        request.card.progress = progress;
        request.card.lifetime = lifetime;
        return keeper->setCard(std::move(request), source);
    }

    // A device invites the companion: a waiting request for a new device, an accepted peer
    // for an allowed known one (then connected). The request has its verification code, made
    // with the SHA-256 of its certificate: the one given, or one of the id's own.
    void invite(const std::string& id, const std::string& name,
                const QByteArray& certificateSha256 = {}) {
        const Peer peer = Peer::create(QString());
        const std::string intro = DeviceIntro{id, name}.encode();
        const QByteArray certificate = certificateSha256.isEmpty()
                                           ? QCryptographicHash::hash(QByteArray::fromStdString(id),
                                                                      QCryptographicHash::Sha256)
                                           : certificateSha256;
        if (rig->admission.handleInvitation(peer, intro, certificate)) {
            peers.append(peer);
            rig->admission.handlePeersChanged(peers);
        }
    }
    // All connected peers go away.
    void dropPeers() {
        peers.clear();
        rig->admission.handlePeersChanged(peers);
    }

    QString writePng(const QString& name, const QImage& image) {
        const QString path = dir.filePath(name);
        image.save(path, "PNG");
        return path;
    }
    QString writeText(const QString& name, const QByteArray& text) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
        return path;
    }
};

// A w x h image of horizontal bands of `top` and `bottom` split at the middle, with a
// left-to-right red ramp; colours stay far from grey.
inline QImage photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y,
                                QColor(40 + 200 * x / std::max(1, w - 1), y < h / 2 ? 200 : 60,
                                       y < h / 2 ? 40 : 220));
    return image;
}

}  // namespace velmora::ui::testing
