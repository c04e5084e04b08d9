#pragma once
// What travels in the invitation exchange besides the DeviceIntro, docs/peer-protocol.md §4.
//
// The host's answer to an invitation, and the payload of its decline frame:
//   empty                                   no reason given (hosts before reasons existed)
//   {"reason": "waiting", "commitment": "<64 hex>"[, "hostNonce": "<32 hex>"]}
//                                           listed for the person's decision; the commitment to
//                                           the host's value of the code exchange, and the value
//                                           itself once the display sent its own
//                                           (verification_code.h)
//   {"reason": "refused"}                   refused for this certificate
//   {"reason": "tooManyRequests"}           not listed: too many requests wait already
//   {"reason": "updateDisplay"}             the display cannot do the code exchange
// A reader takes an unknown reason, or a payload that is not such an object, as "no reason
// given", and a commitment or nonce that is not exactly the right number of hex digits as absent,
// so that hosts can add reasons and fields.
//
// The display's part rides in its invitation, as two keys beside the DeviceIntro's:
//   "codeVersion": 3        it does the exchange (every invitation)
//   "codeNonce": "<32 hex>" its value for the commitment this host sent it last
// Hosts that predate them ignore keys an intro does not know.
// Thread: any; plain values and pure functions.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <string>

#include "kit/link/decline_reason.h"

namespace velmora {

struct InvitationAnswer {
    // A plain yes or no: declined without a reason.
    InvitationAnswer(bool accepted = false) : accept(accepted) {}  // NOLINT: implicit on purpose
    static InvitationAnswer declined(DeclineReason why, QByteArray commitment = {},
                                     QByteArray hostNonce = {}) {
        InvitationAnswer answer(false);
        answer.reason = why;
        answer.commitment = std::move(commitment);
        answer.hostNonce = std::move(hostNonce);
        return answer;
    }

    bool accept = false;
    DeclineReason reason = DeclineReason::Unspecified;
    // With Waiting: the commitment to the request's host value (kCommitmentBytes), and the value
    // (kCodeNonceBytes) once the display has sent its own.
    QByteArray commitment;
    QByteArray hostNonce;

    explicit operator bool() const { return accept; }
    bool operator==(const InvitationAnswer&) const = default;
};

// What a device reads from a decline frame.
struct DeclineNotice {
    DeclineReason reason = DeclineReason::Unspecified;
    // Empty unless the reason is Waiting and the host sent a valid one; a host value only with a
    // commitment.
    QByteArray commitment;
    QByteArray hostNonce;
    bool operator==(const DeclineNotice&) const = default;
};

// The decline frame's payload; empty for Unspecified.
QByteArray encodeDeclinePayload(DeclineReason reason, const QByteArray& commitment = {},
                                const QByteArray& hostNonce = {});
DeclineNotice decodeDeclinePayload(QByteArrayView payload);
// For people: "waiting for the person's decision", "refused", "too many requests",
// "the display must be updated", "no reason given".
QString declineReasonText(DeclineReason reason);
// The reason's name on the wire and in velmora-device's lines ("waiting", ...; "" for none).
QString declineReasonName(DeclineReason reason);

// The display's part of the code exchange, as an invitation carries it.
struct InviteCode {
    int version = 0;         // 0: a display that does not do the exchange
    QByteArray deviceNonce;  // kCodeNonceBytes, or empty
    bool operator==(const InviteCode&) const = default;
};
// Reads the keys from an invitation's context; a context that is not a JSON object, a version
// that is not a whole number, or a nonce of the wrong form counts as absent.
InviteCode readInviteCode(const std::optional<std::string>& context);
// The intro JSON object with "codeVersion" and, when given, "codeNonce" added.
std::string withInviteCode(const std::string& introJson, const QByteArray& deviceNonce);

}  // namespace velmora
