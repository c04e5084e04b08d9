#pragma once
// The display's working part without the window: the peer link in the device role, what the
// display knows (DisplayModel), the compositor and the clock that asks it for frames, and the
// frame sinks of --frame-out and --frame-stream. The window shows frameChanged() and calls
// perform() and the typing functions; tests drive it the same way.
//
// Frames are made only when they may have changed: about 30 times a second while the compositor
// says something moves or a transition runs, otherwise once at each whole second. Each frame that
// differs from the last is signalled and written out.
//
// It follows one companion: the first that lets it in, until that session ends. Messages from
// any other session are ignored and changes go to that companion only.
// Thread: main only. Owns everything it uses.
// Failure: files that cannot be kept are reported on standard error and the display runs on.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "display/display_model.h"
#include "display/display_options.h"
#include "display/input_map.h"
#include "kit/compositor/compositor.h"
#include "kit/link/peer_link.h"

namespace velmora::display {

class FrameFile;
class FrameStream;
class LedOutput;

class DisplayController final : public QObject {
    Q_OBJECT
  public:
    explicit DisplayController(DisplayOptions options, QObject* parent = nullptr);
    ~DisplayController() override;

    // Loads the identity, starts the link and draws the first frame.
    void start();

    const DisplayModel& model() const { return m_model; }
    const compositor::Frame& frame() const { return m_frame; }
    QString deviceId() const { return m_deviceId; }
    bool isConnected() const { return !m_host.isNull(); }
    // The network LED outputs of --output, in the order given (children).
    const std::vector<LedOutput*>& outputs() const { return m_outputs; }
    // The code people compare with the companion's request ("1234 5678"; the six digits of the
    // display's certificate for a companion that gives no reason); empty when there is none.
    QString verificationCode() const;
    // Which companion that code is for ("Desk PC at 192.168.1.10"); empty when unknown.
    QString codeHost() const;

    // The person's actions that change the deck or ask (window actions are the window's own).
    // True when something was sent or changed.
    bool perform(Action action);

    // Typing a question: listening from beginAsking() until submitQuestion() or cancelAsking().
    bool isAsking() const { return m_model.isListening(); }
    const QString& question() const { return m_question; }
    void beginAsking();
    void typeText(const QString& text);
    void eraseCharacter();
    void submitQuestion();
    void cancelAsking();

  Q_SIGNALS:
    void frameChanged();
    void connectedChanged(bool connected);
    void askingChanged();

  private:
    void onConnected(const Peer& host);
    void onSessionEnded(const Peer& host, PeerLink::Ending ending);
    void onMessage(const WireMessage& message, const Peer& from);
    bool send(const std::optional<WireMessage>& message);
    // The input changed: a new frame at once.
    void changed();
    void tick();

    DisplayOptions m_options;
    QString m_deviceId;
    std::unique_ptr<PeerLink> m_link;
    Peer m_host;  // the companion followed; null when none is connected
    DisplayModel m_model;
    compositor::Compositor m_compositor;
    compositor::Frame m_frame{};
    bool m_haveFrame = false;
    // The whole second the local UTC offset was last looked up in: once a second is soon
    // enough for a change of zone or summer time, and the look-up reads the zone file.
    double m_offsetSecond = -1;
    QTimer m_timer;
    QElapsedTimer m_frameClock;  // since the last frame was made
    QString m_question;
    // What the companion's last decline said, for the session end that follows it.
    DeclineReason m_declineReason = DeclineReason::Unspecified;
    std::string m_declineCode;
    std::string m_declineHost;
    std::unique_ptr<FrameFile> m_frameFile;
    FrameStream* m_frameStream = nullptr;  // child
    std::vector<LedOutput*> m_outputs;     // children
};

}  // namespace velmora::display
