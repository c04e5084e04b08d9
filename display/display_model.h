#pragma once
// What the display knows and what its input asks for, without Qt or a window: the last snapshot,
// picture, message and request, the link's phase, and the operations each action of the person
// turns into. The app feeds it link events and received messages with the moment they happened
// and sends what the actions return; the frame is compositor::compose of input().
//
// The companion is a peer like any other: everything received is bounded before it is kept
// (titles and texts cut, a message's seconds made finite), a snapshot older than one already
// shown in the same session is dropped, and a voice status counts only for the request this
// display is waiting on.
// Thread: any; one owner; no clock of its own (every call takes the moment).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/compositor/compositor.h"
#include "kit/compositor/icons.h"
#include "kit/link/decline_reason.h"
#include "kit/model/date.h"
#include "kit/model/uuid.h"
#include "kit/wire/wire_message.h"

namespace velmora::display {

// Titles beyond this many characters (code points) are cut: the panel shows five at a time.
inline constexpr std::size_t kMaxTitleCharacters = 200;
// Message, reply and question texts beyond this are cut (a reply is at most 160).
inline constexpr std::size_t kMaxTextCharacters = 500;
// A message's seconds: not finite or below zero count as 0 (one pass), above this as this.
inline constexpr double kMaxMessageSeconds = 3600;
// The person's icons a display keeps (as many as the companion keeps).
inline constexpr std::size_t kMaxShelfIcons = kMaxUserIcons;

// A request still thinking after this long is given up with an error on the panel (the
// companion's longest agent run is two minutes plus a shell probe).
inline constexpr double kRequestAnswerSeconds = 180;

// The first `max` code points of valid UTF-8 text (the wire reader refuses invalid UTF-8).
std::string clipText(std::string_view text, std::size_t max);

// How the panel names the companion a code is for: "Desk PC at 192.168.1.10", or the name alone
// when it already is the address ("127.0.0.1:7879", a companion given by --host) or no address
// is known. The name is cut to 63 characters (companions announce at most 63 bytes).
std::string codeHostText(std::string_view name, std::string_view address);

class DisplayModel {
  public:
    DisplayModel();

    const compositor::DisplayInput& input() const { return m_input; }
    // The person's icons the companion sent in this session, by name (never null). Each change
    // makes a new shelf while the old one is held elsewhere, so a shelf handed out never
    // changes under its holder.
    compositor::SharedIcons icons() const { return m_icons; }

    // Local preferences and facts of this display.
    void setUse24Hour(bool on) { m_input.use24Hour = on; }
    void setDimAtNight(bool on) { m_input.dimAtNight = on; }
    void setLight(const compositor::LightSettings& light) { m_input.light = light; }
    // True when the offset changed.
    bool setUtcOffsetSeconds(std::int32_t seconds);
    // The older code of this display's certificate, shown to a companion that declines without
    // giving any reason (one from before reasons and request codes).
    void setVerificationCode(std::string code) {
        m_certificateCode = code;
        m_input.link.verificationCode = std::move(code);
    }
    // Whether a companion has ever let this display in (kept by the app across runs): a decline
    // then means it was refused, not that the person has yet to allow it.
    void setAdmittedBefore(bool admitted) { m_admittedBefore = admitted; }
    bool admittedBefore() const { return m_admittedBefore; }

    // ---- the link; each returns true when the input changed
    bool linkConnected(Date at);
    // Declined by the companion `host` (codeHostText), and why: waiting (with the request's code
    // once the code exchange made one), refused, too many requests, update the display, or no
    // reason (then the display's history decides). A waiting decline without a code does not
    // take away the code another companion's request showed.
    bool linkDeclined(Date at, DeclineReason reason = DeclineReason::Unspecified,
                      const std::string& requestCode = {}, const std::string& host = {});
    // Could not connect, TLS failed or the invitation timed out.
    bool linkFailed(Date at);
    // A connected session ended.
    bool linkLost(Date at);
    // Why the companion cannot be found on the network, for the searching frame ("NO
    // DISCOVERY"); empty once discovery works. Cut to kMaxTextCharacters.
    bool setDiscoveryProblem(std::string_view text, Date at);

    // A message from the companion; true when the input changed.
    bool receive(const WireMessage& message, Date at);
    // Time passing: gives up a request that got no answer. True when the input changed.
    bool tick(Date at);

    // ---- the person's actions: the message to send, or absent when there is nothing to do
    // (no snapshot yet, no task, ...). Stamped `at`, the display's own clock; the screen changes
    // with the companion's next snapshot.
    std::optional<WireMessage> completeCurrentTask(Date at) const;
    // The next (step > 0) or previous open task becomes current, and the mode tasks.
    std::optional<WireMessage> selectTask(int step, Date at) const;
    std::optional<WireMessage> toggleFocus(Date at) const;
    std::optional<WireMessage> nextMode(Date at) const;
    // Picture mode through the scenes, and the picture after the last one when there is one.
    std::optional<WireMessage> nextScene(Date at) const;

    // ---- asking
    bool isListening() const;
    // The person began typing a question.
    bool startListening(Date at);
    bool cancelListening();
    // The question typed: a voice request with a fresh id, and the panel thinking. Absent (and
    // listening ends) when the question is blank.
    std::optional<WireMessage> ask(std::string_view question, Date at);
    // The request could not be sent: the panel shows `text` as an error.
    void askFailed(std::string text, Date at);

  private:
    bool setPhase(compositor::LinkView::Phase phase, Date at);
    // The icon `icon.name` kept, replaced, or (no image) dropped; true when the shelf changed.
    // Bad names and images are ignored, and so is a new name beyond kMaxShelfIcons.
    bool receiveIcon(const WireMessage::Icon& icon);
    // A new session: the companion sends every icon again after the hello.
    void clearIcons();

    compositor::DisplayInput m_input;
    bool m_admittedBefore = false;
    std::string m_certificateCode;
    // The revision of the last snapshot of this session; reset by each new session, since a
    // companion that lost its state starts counting again.
    std::optional<std::int64_t> m_sessionRevision;
    std::optional<Uuid> m_pendingRequest;  // the request a status may answer
    std::shared_ptr<compositor::IconShelf> m_icons = std::make_shared<compositor::IconShelf>();
};

}  // namespace velmora::display
