/*
 * Turns a host's declines into a verification code in steps: a new commitment draws a nonce,
 * nonceFor hands it out for the next invitation, and a later decline with the same commitment and
 * a matching host nonce yields the code. onDecline drives this over a list of hosts and one token
 * bucket they share. nonceFor only reads, so a lookup does not refresh a host's place in the list.
 */
#include "kit/link/device_code_exchange.h"

#include <QRandomGenerator>
#include <algorithm>
#include <span>

#include "kit/link/verification_code.h"

namespace velmora {

namespace {

std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()),
            static_cast<std::size_t>(b.size())};
}

QByteArray systemRandom() {
    QByteArray nonce(static_cast<qsizetype>(kCodeNonceBytes), Qt::Uninitialized);
    QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
    return nonce;
}

}  // namespace

DeviceCodeExchange::DeviceCodeExchange(Limits limits, Random random)
    : m_limits(limits),
      m_random(random ? std::move(random) : Random(systemRandom)),
      m_tokens(std::max(0, limits.burst)) {}

QByteArray DeviceCodeExchange::nonceFor(const QByteArray& hostSha256) const {
    for (const Host& h : m_hosts) {
        if (h.fingerprint == hostSha256)
            return h.nonce;
    }
    // Also what a known host gets while its commitment has found no token.
    return {};
}

bool DeviceCodeExchange::takeToken(TimePoint now) {
    const double capacity = std::max(0, m_limits.burst);
    if (!m_started) {
        m_started = true;
        m_refilledAt = now;
    }
    // Fractions add up: with a 60 s refill, 90 s earns 1.5 tokens, capped at the burst. A refill
    // of zero or less earns nothing, which also avoids dividing by zero.
    if (m_limits.refill.count() > 0 && now > m_refilledAt) {
        const double earned = std::chrono::duration<double>(now - m_refilledAt).count() /
                              std::chrono::duration<double>(m_limits.refill).count();
        m_tokens = std::min(capacity, m_tokens + earned);
        m_refilledAt = now;
    }
    if (m_tokens < 1)
        return false;
    m_tokens -= 1;
    return true;
}

std::string DeviceCodeExchange::onDecline(const QByteArray& hostSha256, const QByteArray& ownSha256,
                                          const DeclineNotice& notice, TimePoint now) {
    // Checked before the list is touched, so such a decline neither adds nor evicts a host.
    if (notice.reason != DeclineReason::Waiting || notice.commitment.isEmpty() ||
        hostSha256.size() != 32)
        return {};
    auto it = std::find_if(m_hosts.begin(), m_hosts.end(),
                           [&](const Host& h) { return h.fingerprint == hostSha256; });
    if (it == m_hosts.end()) {
        m_hosts.push_front(Host{hostSha256, {}, {}});
        it = m_hosts.begin();
        // Keeping at least one entry leaves `it` valid even when maxHosts is 0.
        while (m_hosts.size() > std::max<std::size_t>(1, m_limits.maxHosts))
            m_hosts.pop_back();
    } else {
        m_hosts.splice(m_hosts.begin(), m_hosts, it);
    }
    Host& host = *it;
    if (host.commitment != notice.commitment) {
        // A new exchange: whatever the host reveals now was not committed to before our value
        // existed, so it shows nothing; our value goes with the next invitation.
        host.commitment = notice.commitment;
        // Cleared before asking for a token, so a nonce already sent never serves a new
        // commitment.
        host.nonce.clear();
        if (takeToken(now)) {
            host.nonce = m_random();
            ++m_drawn;
        }
        return {};
    }
    if (host.nonce.isEmpty()) {
        if (takeToken(now)) {
            host.nonce = m_random();
            ++m_drawn;
        }
        return {};
    }
    if (notice.hostNonce.isEmpty())
        return {};
    const auto committed =
        codeCommitment(bytesOf(hostSha256), bytesOf(ownSha256), bytesOf(notice.hostNonce));
    // Comparing both ranges by their ends makes a commitment of another length a mismatch.
    if (!committed ||
        !std::equal(committed->begin(), committed->end(), bytesOf(notice.commitment).begin(),
                    bytesOf(notice.commitment).end()))
        return {};
    return exchangeVerificationCode(bytesOf(hostSha256), bytesOf(ownSha256),
                                    bytesOf(notice.hostNonce), bytesOf(host.nonce));
}

}  // namespace velmora
