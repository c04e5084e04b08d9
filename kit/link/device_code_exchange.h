#pragma once
// The display's side of the code exchange (docs/peer-protocol.md §4.1): for each host
// certificate, the last commitment that host sent and the random value drawn for it, sent with
// every later invitation to that host; and the code, once the host revealed a value that matches
// its commitment.
//
// Every value drawn is one more code a host can make this display show, so drawing is bounded:
// `burst` at once, then one more each `refill` (a token bucket over the whole display, whichever
// host asks). A commitment that finds the bucket empty is kept without a value; the next decline
// with it tries again. A host that keeps its commitment keeps its value and so its code.
// At most `maxHosts` hosts are remembered; the one heard from least recently is forgotten first.
// Thread: one owner; no clock of its own (every call takes the moment).

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "kit/link/invitation_answer.h"

namespace velmora {

struct DeviceCodeLimits {
    int burst = 4;
    std::chrono::milliseconds refill{60000};
    std::size_t maxHosts = 16;
};

class DeviceCodeExchange {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Limits = DeviceCodeLimits;
    // Fills `bytes` with kCodeNonceBytes random bytes; the system's generator unless replaced.
    using Random = std::function<QByteArray()>;

    explicit DeviceCodeExchange(Limits limits = {}, Random random = {});

    // The value to send with an invitation to the host with this certificate: the one drawn for
    // its last commitment; empty when there is none.
    QByteArray nonceFor(const QByteArray& hostSha256) const;

    // A decline from the host with this certificate, to this display (`ownSha256`). Returns the
    // verified code ("1234 5678"), or empty: no commitment, a new commitment (its value goes with
    // the next invitation), no value drawn yet, or a host value that does not match what the host
    // committed to.
    std::string onDecline(const QByteArray& hostSha256, const QByteArray& ownSha256,
                          const DeclineNotice& notice, TimePoint now);

    // How many values have been drawn in all.
    std::size_t drawn() const { return m_drawn; }

  private:
    struct Host {
        QByteArray fingerprint;
        QByteArray commitment;
        QByteArray nonce;
    };
    bool takeToken(TimePoint now);

    Limits m_limits;
    Random m_random;
    std::list<Host> m_hosts;  // most recently heard first
    double m_tokens;
    TimePoint m_refilledAt{};
    bool m_started = false;
    std::size_t m_drawn = 0;
};

}  // namespace velmora
