#include "display/display_controller.h"

#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

#include "display/frame_sinks.h"
#include "display/led_output.h"
#include "kit/link/tls_identity.h"
#include "kit/link/verification_code.h"

namespace velmora::display {

namespace {

// Whether the locale writes times with AM/PM.
bool localeUses24Hour() {
    const QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    return !format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

// A frame's time at 30 frames a second.
constexpr int kFrameMs = 33;

std::int32_t localUtcOffset() {
    return static_cast<std::int32_t>(QDateTime::currentDateTime().offsetFromUtc());
}

// What the searching frame says while browsing fails, in the words of --help.
std::string discoveryProblem(const DiscoveryStatus& status) {
    if (status.state != DiscoveryStatus::State::Failed)
        return {};
    if (status.reason == QLatin1String("Daemon not running"))
        return "AVAHI-DAEMON IS NOT RUNNING: START IT, OR USE --HOST ADDR:PORT";
    return "AVAHI: " + status.reason.toStdString() + ": USE --HOST ADDR:PORT";
}

}  // namespace

DisplayController::DisplayController(DisplayOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    QString error;
    m_deviceId = loadOrCreateDeviceId(m_options.configDirectory, &error);
    if (!error.isEmpty())
        qWarning("velmora-display: %s", qUtf8Printable(error));

    m_model.setAdmittedBefore(readAdmitted(m_options.configDirectory));
    m_model.setUse24Hour(m_options.use24Hour.value_or(localeUses24Hour()));
    m_model.setDimAtNight(m_options.dimAtNight);
    m_model.setLight(loadLight(m_options.configDirectory, m_options.light));
    m_model.setUtcOffsetSeconds(localUtcOffset());

    PeerLinkOptions link;
    link.identityDirectory = m_options.configDirectory;
    // A 32 MiB snapshot takes a while to decode; the window keeps drawing meanwhile.
    link.decodeInBackground = true;
    // A companion on this computer is found without discovery too.
    if (m_options.hostAddress.isEmpty())
        link.localHostPort = m_options.localPeerPort;
    m_link = std::make_unique<PeerLink>(PeerLink::Role::Device, m_options.name, link);
    m_link->setIntro(DeviceIntro{m_deviceId.toStdString(), m_options.name.toStdString()});
    if (!m_options.hostAddress.isEmpty())
        m_link->setFixedHost(m_options.hostAddress, m_options.hostPort);
    m_link->onPeerConnected = [this](const Peer& host) { onConnected(host); };
    m_link->onDeclined = [this](const Peer& host, const HostDecline& decline) {
        m_declineReason = decline.reason;
        m_declineCode = decline.verificationCode;
        m_declineHost =
            codeHostText(host.displayName().toStdString(), decline.address.toStdString());
    };
    m_link->onSessionEnded = [this](const Peer& host, PeerLink::Ending ending, const QString&) {
        onSessionEnded(host, ending);
    };
    m_link->onMessage = [this](const WireMessage& message, const Peer& from) {
        onMessage(message, from);
    };
    m_link->onDiscoveryChanged = [this](const DiscoveryStatus& status) {
        if (m_model.setDiscoveryProblem(discoveryProblem(status), Date::now()))
            changed();
    };

    if (!m_options.frameOut.isEmpty())
        m_frameFile = std::make_unique<FrameFile>(m_options.frameOut);
    if (!m_options.frameStream.isEmpty())
        m_frameStream = new FrameStream(m_options.frameStream, this);
    if (!m_options.outputs.empty()) {
        // E1.31 names its source with a CID kept across runs: the display's own identifier. Its
        // sequence numbers start anywhere, so a quick restart is seldom taken for old packets.
        led::SourceIdentity source;
        if (const auto id = Uuid::parse(m_deviceId.toStdString()))
            source.cid = id->bytes();
        source.name = m_options.name.toStdString();
        source.firstSequence = static_cast<std::uint8_t>(QRandomGenerator::system()->bounded(256));
        for (const led::OutputConfig& output : m_options.outputs)
            m_outputs.push_back(new LedOutput(output, source, this));
    }

    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DisplayController::tick);
}

DisplayController::~DisplayController() {
    // The LED receivers hear first that the display quits, before anything else winds down.
    for (LedOutput* output : m_outputs)
        output->end();
    // The link's callbacks point here.
    m_link->onPeerConnected = nullptr;
    m_link->onDeclined = nullptr;
    m_link->onSessionEnded = nullptr;
    m_link->onMessage = nullptr;
    m_link->onDiscoveryChanged = nullptr;
}

void DisplayController::start() {
    m_link->start();
    const QByteArray fingerprint = m_link->certificateFingerprint();
    m_model.setVerificationCode(velmora::verificationCode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(fingerprint.constData()),
        static_cast<std::size_t>(fingerprint.size()))));
    changed();
}

QString DisplayController::verificationCode() const {
    return QString::fromStdString(m_model.input().link.verificationCode);
}

QString DisplayController::codeHost() const {
    return QString::fromStdString(m_model.input().link.codeHost);
}

// ---- the link

void DisplayController::onConnected(const Peer& host) {
    if (!m_host.isNull())
        return;  // already following a companion
    m_host = host;
    if (!m_model.admittedBefore() && !writeAdmitted(m_options.configDirectory))
        qWarning("velmora-display: could not save that this display was allowed in %s",
                 qUtf8Printable(m_options.configDirectory));
    m_model.linkConnected(Date::now());
    const auto& state = m_model.input().state;
    m_link->send(
        WireMessage{WireMessage::Hello{m_deviceId.toStdString(), m_options.name.toStdString(),
                                       state ? state->revision : 0}},
        QList<Peer>{host});
    changed();
    Q_EMIT connectedChanged(true);
}

void DisplayController::onSessionEnded(const Peer& host, PeerLink::Ending ending) {
    const Date now = Date::now();
    if (!m_host.isNull() && host != m_host)
        return;  // another companion's news; the one followed is still there
    bool wasFollowed = !m_host.isNull();
    m_host = Peer();
    bool didChange = false;
    switch (ending) {
        case PeerLink::Ending::Declined:
            didChange = m_model.linkDeclined(now, std::exchange(m_declineReason, {}),
                                             std::exchange(m_declineCode, {}),
                                             std::exchange(m_declineHost, {}));
            break;
        case PeerLink::Ending::TimedOut:
        case PeerLink::Ending::Failed:
            didChange = m_model.linkFailed(now);
            break;
        case PeerLink::Ending::Lost:
            didChange = m_model.linkLost(now);
            break;
    }
    // Another companion may already be connected: follow it.
    for (const Peer& peer : m_link->connectedPeers()) {
        if (peer != host) {
            onConnected(peer);
            return;
        }
    }
    if (didChange)
        changed();
    if (wasFollowed)
        Q_EMIT connectedChanged(false);
}

void DisplayController::onMessage(const WireMessage& message, const Peer& from) {
    if (from != m_host)
        return;
    if (m_model.receive(message, Date::now()))
        changed();
}

bool DisplayController::send(const std::optional<WireMessage>& message) {
    if (!message || m_host.isNull())
        return false;
    return m_link->send(*message, QList<Peer>{m_host});
}

// ---- input

bool DisplayController::perform(Action action) {
    const Date now = Date::now();
    switch (action) {
        case Action::CompleteTask:
            // The key that completes a task dismisses the notice that shows, if one does.
            if (std::optional<WireMessage> dismiss = m_model.dismissNotice(now))
                return send(dismiss);
            return send(m_model.completeCurrentTask(now));
        case Action::PreviousTask:
            return send(m_model.selectTask(-1, now));
        case Action::NextTask:
            return send(m_model.selectTask(1, now));
        case Action::ToggleFocus:
            return send(m_model.toggleFocus(now));
        case Action::NextMode:
            return send(m_model.nextMode(now));
        case Action::NextScene:
            return send(m_model.nextScene(now));
        case Action::Ask:
            beginAsking();
            return true;
        case Action::ToggleFullScreen:
        case Action::LeaveFullScreen:
        case Action::ShowHelp:
        case Action::Quit:
            return false;  // the window's own
    }
    return false;
}

void DisplayController::beginAsking() {
    m_question.clear();
    if (m_model.startListening(Date::now()))
        changed();
    Q_EMIT askingChanged();
}

void DisplayController::typeText(const QString& text) {
    if (!isAsking())
        return;
    // By code point: a letter outside the first plane (an emoji) is two UTF-16 units, neither of
    // which is printable alone, and the cap must not split it.
    auto length = static_cast<std::size_t>(m_question.toUcs4().size());
    for (const char32_t c : text.toUcs4()) {
        if (!QChar::isPrint(c))
            continue;
        if (length >= kMaxTextCharacters)
            break;
        m_question.append(QString::fromUcs4(&c, 1));
        ++length;
    }
    Q_EMIT askingChanged();
}

void DisplayController::eraseCharacter() {
    if (!isAsking() || m_question.isEmpty())
        return;
    m_question.chop(m_question.back().isLowSurrogate() && m_question.size() >= 2 ? 2 : 1);
    Q_EMIT askingChanged();
}

void DisplayController::submitQuestion() {
    if (!isAsking())
        return;
    const Date now = Date::now();
    const std::optional<WireMessage> request = m_model.ask(m_question.toStdString(), now);
    m_question.clear();
    if (request && !send(request))
        m_model.askFailed("NOT CONNECTED", now);
    changed();
    Q_EMIT askingChanged();
}

void DisplayController::cancelAsking() {
    m_question.clear();
    if (m_model.cancelListening())
        changed();
    Q_EMIT askingChanged();
}

// ---- frames

void DisplayController::changed() {
    // A change shows at the next frame: at once when the last frame is a frame's time ago,
    // else when it is due. It never puts the next frame off, so a flood of messages cannot
    // starve the clock, nor drive it faster than 30 frames a second.
    const qint64 due =
        m_frameClock.isValid() ? std::max<qint64>(0, kFrameMs - m_frameClock.elapsed()) : 0;
    if (!m_timer.isActive() || m_timer.remainingTime() > due)
        m_timer.start(static_cast<int>(due));
}

void DisplayController::tick() {
    m_frameClock.start();
    const Date now = Date::now();
    m_model.tick(now);
    if (const double second = std::floor(now.seconds); second != m_offsetSecond) {
        m_offsetSecond = second;
        m_model.setUtcOffsetSeconds(localUtcOffset());
    }
    const compositor::Frame next = m_compositor.frame(m_model.input(), now);
    if (!m_haveFrame || next != m_frame) {
        m_frame = next;
        m_haveFrame = true;
        if (m_frameFile)
            m_frameFile->write(m_frame);
        if (m_frameStream)
            m_frameStream->push(m_frame);
        for (LedOutput* output : m_outputs)
            output->push(m_frame);
        Q_EMIT frameChanged();
    }
    // Fast while something moves or a transition runs; otherwise just after the next whole
    // second, when the clock's frame may change.
    const bool fast = m_compositor.isAnimating(m_model.input(), now);
    int wait = kFrameMs;
    if (!fast) {
        const double fraction = now.seconds - std::floor(now.seconds);
        wait = static_cast<int>((1.0 - fraction) * 1000) + 2;
    }
    m_timer.start(wait);
}

}  // namespace velmora::display
