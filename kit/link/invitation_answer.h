#pragma once
// The host's answer to an invitation, and the payload of its decline frame:
//   empty                                   no reason given (hosts before reasons existed)
//   {"reason": "waiting", "nonce": "<32 hex digits>"}
//                                           listed for the person's decision; the nonce is the
//                                           request's own random value (verification_code.h)
//   {"reason": "refused"}                   refused for this certificate
//   {"reason": "tooManyRequests"}           not listed: too many requests wait already
// A reader takes an unknown reason, a payload that is not such an object, or a nonce of another
// length as "no reason given" (or no nonce), so that hosts can add reasons. docs/peer-protocol.md,
// section 4.2.
// Thread: any; plain values and pure functions.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "kit/link/decline_reason.h"

namespace velmora {

struct InvitationAnswer {
    // A plain yes or no: declined without a reason.
    InvitationAnswer(bool accepted = false) : accept(accepted) {}  // NOLINT: implicit on purpose
    static InvitationAnswer declined(DeclineReason why, QByteArray requestNonce = {}) {
        InvitationAnswer answer(false);
        answer.reason = why;
        answer.nonce = std::move(requestNonce);
        return answer;
    }

    bool accept = false;
    DeclineReason reason = DeclineReason::Unspecified;
    // With Waiting: the request's random value (kRequestNonceBytes), sent to the device.
    QByteArray nonce;

    explicit operator bool() const { return accept; }
    bool operator==(const InvitationAnswer&) const = default;
};

// What a device reads from a decline frame.
struct DeclineNotice {
    DeclineReason reason = DeclineReason::Unspecified;
    QByteArray nonce;  // empty unless the reason is Waiting and the host sent a valid one
    bool operator==(const DeclineNotice&) const = default;
};

// The decline frame's payload; empty for Unspecified.
QByteArray encodeDeclinePayload(DeclineReason reason, const QByteArray& nonce);
DeclineNotice decodeDeclinePayload(QByteArrayView payload);
// For people: "waiting for the person's decision", "refused", "too many requests",
// "no reason given".
QString declineReasonText(DeclineReason reason);
// The reason's name on the wire and in velmora-device's lines ("waiting", ...; "" for none).
QString declineReasonName(DeclineReason reason);

}  // namespace velmora
