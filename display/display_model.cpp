#include "display/display_model.h"

#include <algorithm>
#include <cmath>

#include "kit/model/board_json.h"
#include "kit/model/text.h"

namespace velmora::display {

using compositor::LinkView;
using compositor::MessageView;
using compositor::RequestView;

std::string clipText(std::string_view text, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each byte that is not a continuation byte starts a code point.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == max)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string codeHostText(std::string_view name, std::string_view address) {
    const std::string shown = clipText(name, 63);
    const std::string addr = clipText(address, 64);
    if (shown.empty())
        return addr;
    if (addr.empty() || shown == addr || shown.rfind(addr + ":", 0) == 0)
        return shown;
    return shown + " at " + addr;
}

namespace {

// The state as it is kept: titles cut, copied only when one is too long.
DeckState bounded(DeckState state) {
    const auto& tasks = state.tasks();
    const bool tooLong = std::any_of(tasks.begin(), tasks.end(), [](const DeckTask& t) {
        return t.title.size() > kMaxTitleCharacters;  // bytes ≥ code points
    });
    if (!tooLong)
        return state;
    std::vector<DeckTask> cut = tasks;
    for (DeckTask& t : cut) {
        if (t.title.size() > kMaxTitleCharacters)
            t.title = clipText(t.title, kMaxTitleCharacters);
    }
    state.setTasks(std::move(cut));
    return state;
}

double boundedSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        return 0;
    return std::min(seconds, kMaxMessageSeconds);
}

WireMessage opsMessage(std::vector<TaskOp> ops) {
    return WireMessage{WireMessage::Ops{std::move(ops)}};
}

bool isOpen(const DeckTask& t) {
    return !t.done;
}

}  // namespace

DisplayModel::DisplayModel() {
    m_input.link.phase = LinkView::Phase::Searching;
    m_input.link.since = Date::now();
}

bool DisplayModel::setUtcOffsetSeconds(std::int32_t seconds) {
    if (m_input.utcOffsetSeconds == seconds)
        return false;
    m_input.utcOffsetSeconds = seconds;
    return true;
}

bool DisplayModel::setPhase(LinkView::Phase phase, Date at) {
    if (m_input.link.phase == phase)
        return false;
    m_input.link.phase = phase;
    m_input.link.since = at;
    return true;
}

// ---- the link

bool DisplayModel::linkConnected(Date at) {
    m_sessionRevision.reset();
    clearIcons();
    m_admittedBefore = true;
    return setPhase(LinkView::Phase::Connected, at);
}

bool DisplayModel::linkDeclined(Date at, DeclineReason reason, const std::string& requestCode,
                                const std::string& host) {
    LinkView::Phase phase = LinkView::Phase::Waiting;
    std::string code;
    std::string codeHost;
    switch (reason) {
        case DeclineReason::Waiting:
            if (!requestCode.empty()) {
                code = requestCode;
                codeHost = host;
            } else if (m_input.link.phase == LinkView::Phase::Waiting &&
                       !m_input.link.codeHost.empty() && m_input.link.codeHost != host) {
                // Another companion without a code yet (or one that cannot make one): the code
                // of the request that has one stays, with its companion's name.
                code = m_input.link.verificationCode;
                codeHost = m_input.link.codeHost;
            }
            break;
        case DeclineReason::Refused:
            phase = LinkView::Phase::Refused;
            break;
        case DeclineReason::TooManyRequests:
            phase = LinkView::Phase::Busy;
            break;
        case DeclineReason::UpdateDisplay:
            phase = LinkView::Phase::Outdated;
            break;
        case DeclineReason::Unspecified:
            // A companion from before reasons says nothing: guess from this display's history,
            // and show the code of the certificate alone, which is what such a companion shows.
            phase = m_admittedBefore ? LinkView::Phase::Refused : LinkView::Phase::Waiting;
            code = m_certificateCode;
            break;
    }
    bool changed = m_input.link.verificationCode != code || m_input.link.codeHost != codeHost;
    m_input.link.verificationCode = std::move(code);
    m_input.link.codeHost = std::move(codeHost);
    changed |= setPhase(phase, at);
    return changed;
}

bool DisplayModel::linkFailed(Date at) {
    switch (m_input.link.phase) {
        case LinkView::Phase::Searching:
        case LinkView::Phase::Offline:
            return false;
        case LinkView::Phase::Connected:
            return linkLost(at);
        case LinkView::Phase::Waiting:
        case LinkView::Phase::Refused:
        case LinkView::Phase::Busy:
        case LinkView::Phase::Outdated:
            // The companion went away while deciding: a display that has shown a state keeps
            // it (offline); one that never had one looks for the companion again.
            return setPhase(m_input.state ? LinkView::Phase::Offline : LinkView::Phase::Searching,
                            at);
    }
    return false;
}

bool DisplayModel::linkLost(Date at) {
    bool changed =
        setPhase(m_input.state ? LinkView::Phase::Offline : LinkView::Phase::Searching, at);
    // The answer to a request in flight would go to the session that is gone.
    if (m_pendingRequest && m_input.request &&
        m_input.request->kind == RequestView::Kind::Thinking) {
        m_input.request = RequestView{RequestView::Kind::Error, "CONNECTION LOST", at};
        m_pendingRequest.reset();
        changed = true;
    }
    return changed;
}

bool DisplayModel::setDiscoveryProblem(std::string_view text, Date at) {
    std::string clipped = clipText(text, kMaxTextCharacters);
    if (m_input.link.discoveryProblem == clipped)
        return false;
    m_input.link.discoveryProblem = std::move(clipped);
    m_input.link.discoveryProblemSince = at;
    return true;
}

// ---- received messages

bool DisplayModel::receive(const WireMessage& message, Date at) {
    if (const auto* icon = message.as<WireMessage::Icon>())
        return receiveIcon(*icon);
    if (const auto* snapshot = message.as<WireMessage::Snapshot>()) {
        // Within a session the companion never sends an older state after a newer one; a peer
        // that does is not believed.
        if (m_sessionRevision && snapshot->state.revision < *m_sessionRevision)
            return false;
        m_sessionRevision = snapshot->state.revision;
        DeckState state = bounded(snapshot->state);
        if (m_input.state == state)
            return false;
        m_input.state = std::move(state);
        return true;
    }
    if (const auto* picture = message.as<WireMessage::Wallpaper>()) {
        if (m_input.picture == picture->image)
            return false;
        m_input.picture = picture->image;
        return true;
    }
    if (const auto* shown = message.as<WireMessage::Message>()) {
        std::string text = clipText(shown->text, kMaxTextCharacters);
        if (text::trimmed(text).empty())
            return false;
        m_input.message = MessageView{std::move(text), boundedSeconds(shown->seconds), at};
        return true;
    }
    if (const auto* update = message.as<WireMessage::VoiceStatusUpdate>()) {
        if (!m_pendingRequest || update->id != *m_pendingRequest)
            return false;
        switch (update->status.kind) {
            case VoiceStatus::Kind::Thinking:
                if (m_input.request && m_input.request->kind == RequestView::Kind::Thinking)
                    return false;
                m_input.request = RequestView{RequestView::Kind::Thinking, {}, at};
                return true;
            case VoiceStatus::Kind::Reply:
            case VoiceStatus::Kind::Error: {
                const auto kind = update->status.kind == VoiceStatus::Kind::Reply
                                      ? RequestView::Kind::Reply
                                      : RequestView::Kind::Error;
                std::string text = clipText(update->status.text, kMaxTextCharacters);
                // Nothing to scroll: back to what was showing.
                if (text::trimmed(text).empty()) {
                    m_input.request.reset();
                } else {
                    m_input.request = RequestView{kind, std::move(text), at};
                }
                // One answer per request: a late or repeated status changes nothing.
                m_pendingRequest.reset();
                return true;
            }
        }
        return false;
    }
    // hello, ops and voice go from displays to the companion, never back.
    return false;
}

bool DisplayModel::tick(Date at) {
    if (m_pendingRequest && m_input.request &&
        m_input.request->kind == RequestView::Kind::Thinking &&
        at.seconds - m_input.request->since.seconds > kRequestAnswerSeconds) {
        m_input.request = RequestView{RequestView::Kind::Error, "NO ANSWER", at};
        m_pendingRequest.reset();
        return true;
    }
    return false;
}

// ---- actions

std::optional<WireMessage> DisplayModel::completeCurrentTask(Date at) const {
    if (!m_input.state)
        return std::nullopt;
    const DeckState& s = *m_input.state;
    const auto current = s.current();
    if (!current || current->done)
        return std::nullopt;
    std::vector<TaskOp> ops{TaskOp::SetDone{current->id, true, at}};
    // The next open task after it (wrapping round) comes up, so the panel shows what is left.
    const auto& tasks = s.tasks();
    const auto here = std::find_if(tasks.begin(), tasks.end(),
                                   [&](const DeckTask& t) { return t.id == current->id; });
    const std::size_t start = static_cast<std::size_t>(here - tasks.begin());
    for (std::size_t k = 1; k < tasks.size(); ++k) {
        const DeckTask& t = tasks[(start + k) % tasks.size()];
        if (isOpen(t) && t.id != current->id) {
            ops.push_back(TaskOp::Select{t.id, at});
            break;
        }
    }
    return opsMessage(std::move(ops));
}

std::optional<WireMessage> DisplayModel::selectTask(int step, Date at) const {
    if (!m_input.state || step == 0)
        return std::nullopt;
    const DeckState& s = *m_input.state;
    const auto& tasks = s.tasks();
    if (tasks.empty())
        return std::nullopt;
    // Done tasks are passed over while any task is open.
    const bool anyOpen = std::any_of(tasks.begin(), tasks.end(), isOpen);
    const auto eligible = [&](const DeckTask& t) { return !anyOpen || isOpen(t); };
    const long n = static_cast<long>(tasks.size());
    long index = -1;
    if (s.currentID) {
        const auto it = std::find_if(tasks.begin(), tasks.end(),
                                     [&](const DeckTask& t) { return t.id == *s.currentID; });
        if (it != tasks.end())
            index = it - tasks.begin();
    }
    const long dir = step > 0 ? 1 : -1;
    // Without a current task, "next" starts at the first and "previous" at the last.
    long i = index >= 0 ? index : (dir > 0 ? -1 : n);
    std::optional<Uuid> chosen;
    for (long k = 0; k < n; ++k) {
        i = ((i + dir) % n + n) % n;
        if (eligible(tasks[static_cast<std::size_t>(i)])) {
            chosen = tasks[static_cast<std::size_t>(i)].id;
            break;
        }
    }
    if (!chosen)
        return std::nullopt;
    std::vector<TaskOp> ops;
    if (chosen != s.currentID)
        ops.push_back(TaskOp::Select{*chosen, at});
    if (s.mode != DeckMode::Tasks)
        ops.push_back(TaskOp::SetMode{DeckMode::Tasks, at});
    if (ops.empty())
        return std::nullopt;
    return opsMessage(std::move(ops));
}

std::optional<WireMessage> DisplayModel::toggleFocus(Date at) const {
    if (!m_input.state)
        return std::nullopt;
    const DeckState& s = *m_input.state;
    FocusTimer timer = s.timer();
    std::vector<TaskOp> ops;
    if (timer.phase(at) == FocusTimer::Phase::Running) {
        ops.push_back(TaskOp::SetFocus{timer.paused(at), at});
    } else {
        // A run that has ended starts again from its full length; a paused one resumes.
        if (timer.phase(at) == FocusTimer::Phase::Finished)
            timer = FocusTimer(timer.minutes);
        ops.push_back(TaskOp::SetFocus{timer.started(at, s.currentID), at});
    }
    if (s.mode != DeckMode::Focus)
        ops.push_back(TaskOp::SetMode{DeckMode::Focus, at});
    return opsMessage(std::move(ops));
}

std::optional<WireMessage> DisplayModel::nextMode(Date at) const {
    if (!m_input.state)
        return std::nullopt;
    const auto it = std::find(kAllDeckModes.begin(), kAllDeckModes.end(), m_input.state->mode);
    const std::size_t i = static_cast<std::size_t>(it - kAllDeckModes.begin());
    const DeckMode next = kAllDeckModes[(i + 1) % kAllDeckModes.size()];
    return opsMessage({TaskOp::SetMode{next, at}});
}

std::optional<WireMessage> DisplayModel::nextScene(Date at) const {
    if (!m_input.state)
        return std::nullopt;
    const DeckState& s = *m_input.state;
    Look look = s.currentLook();
    const bool hasPicture =
        s.wallpaperID && m_input.picture && m_input.picture->id == *s.wallpaperID;
    const bool showingPicture = look.showPicture && hasPicture;
    std::vector<TaskOp> ops;
    if (s.mode != DeckMode::Wallpaper) {
        // First press: picture mode as it was left.
        ops.push_back(TaskOp::SetMode{DeckMode::Wallpaper, at});
        return opsMessage(std::move(ops));
    }
    if (showingPicture) {
        look.showPicture = false;
        look.scene = kAllBackdrops.front();
    } else {
        const auto it = std::find(kAllBackdrops.begin(), kAllBackdrops.end(), look.scene);
        const std::size_t i = static_cast<std::size_t>(it - kAllBackdrops.begin());
        if (i + 1 >= kAllBackdrops.size() && hasPicture) {
            look.showPicture = true;
        } else {
            look.scene = kAllBackdrops[(i + 1) % kAllBackdrops.size()];
            look.showPicture = false;
        }
    }
    ops.push_back(TaskOp::SetLook{look, at});
    return opsMessage(std::move(ops));
}

// ---- asking

bool DisplayModel::isListening() const {
    return m_input.request && m_input.request->kind == RequestView::Kind::Listening;
}

bool DisplayModel::startListening(Date at) {
    if (isListening())
        return false;
    // A request still waiting is given up: its answer would come while the person asks anew.
    m_pendingRequest.reset();
    m_input.request = RequestView{RequestView::Kind::Listening, {}, at};
    return true;
}

bool DisplayModel::cancelListening() {
    if (!isListening())
        return false;
    m_input.request.reset();
    return true;
}

std::optional<WireMessage> DisplayModel::ask(std::string_view question, Date at) {
    std::string words = text::trimmed(clipText(question, kMaxTextCharacters));
    if (words.empty()) {
        cancelListening();
        return std::nullopt;
    }
    const Uuid id = Uuid::random();
    m_pendingRequest = id;
    m_input.request = RequestView{RequestView::Kind::Thinking, {}, at};
    return WireMessage{WireMessage::Voice{id, std::move(words)}};
}

void DisplayModel::askFailed(std::string text, Date at) {
    m_pendingRequest.reset();
    m_input.request = RequestView{RequestView::Kind::Error, std::move(text), at};
}

// ---- the person's icons

void DisplayModel::clearIcons() {
    if (!m_icons->empty())
        m_icons = std::make_shared<compositor::IconShelf>();
}

bool DisplayModel::receiveIcon(const WireMessage::Icon& icon) {
    if (checkIconName(icon.name))
        return false;
    if (icon.image && (icon.image->frames.empty() || icon.image->frames.size() > kMaxIconFrames))
        return false;
    const auto found = m_icons->find(icon.name);
    if (!icon.image) {
        if (found == m_icons->end())
            return false;
    } else if (found != m_icons->end()) {
        if (found->second == *icon.image)
            return false;
    } else if (m_icons->size() >= kMaxShelfIcons) {
        return false;
    }
    // Changed in place only while nobody else holds the shelf.
    if (m_icons.use_count() > 1)
        m_icons = std::make_shared<compositor::IconShelf>(*m_icons);
    if (icon.image)
        m_icons->insert_or_assign(icon.name, *icon.image);
    else
        m_icons->erase(icon.name);
    return true;
}

}  // namespace velmora::display
