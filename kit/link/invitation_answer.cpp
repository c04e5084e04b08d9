#include "kit/link/invitation_answer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "kit/link/verification_code.h"

namespace velmora {

namespace {

const DeclineReason kNamedReasons[] = {DeclineReason::Waiting, DeclineReason::Refused,
                                       DeclineReason::TooManyRequests,
                                       DeclineReason::UpdateDisplay};

// `bytes` of exactly `size` bytes, written in lower-case hex; empty otherwise.
QString hexOf(const QByteArray& bytes, std::size_t size) {
    return bytes.size() == qsizetype(size) ? QString::fromLatin1(bytes.toHex()) : QString();
}

// The bytes of a value of exactly 2 * `size` hex digits (either case); empty for anything else.
// fromHex skips what is not a digit, so only a value that reads back the same counts.
QByteArray exactHex(const QJsonValue& value, std::size_t size) {
    const QString hex = value.toString();
    if (hex.size() != qsizetype(2 * size))
        return {};
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    if (bytes.size() != qsizetype(size) || QString::fromLatin1(bytes.toHex()) != hex.toLower())
        return {};
    return bytes;
}

std::optional<QJsonObject> objectOf(QByteArrayView bytes) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

}  // namespace

QString declineReasonName(DeclineReason reason) {
    switch (reason) {
        case DeclineReason::Unspecified:
            return {};
        case DeclineReason::Waiting:
            return QStringLiteral("waiting");
        case DeclineReason::Refused:
            return QStringLiteral("refused");
        case DeclineReason::TooManyRequests:
            return QStringLiteral("tooManyRequests");
        case DeclineReason::UpdateDisplay:
            return QStringLiteral("updateDisplay");
    }
    return {};
}

QString declineReasonText(DeclineReason reason) {
    switch (reason) {
        case DeclineReason::Unspecified:
            return QStringLiteral("no reason given");
        case DeclineReason::Waiting:
            return QStringLiteral("waiting for the person's decision");
        case DeclineReason::Refused:
            return QStringLiteral("refused");
        case DeclineReason::TooManyRequests:
            return QStringLiteral("too many requests");
        case DeclineReason::UpdateDisplay:
            return QStringLiteral("the display must be updated");
    }
    return {};
}

QByteArray encodeDeclinePayload(DeclineReason reason, const QByteArray& commitment,
                                const QByteArray& hostNonce) {
    if (reason == DeclineReason::Unspecified)
        return {};
    QJsonObject o{{QStringLiteral("reason"), declineReasonName(reason)}};
    const QString committed = hexOf(commitment, kCommitmentBytes);
    if (reason == DeclineReason::Waiting && !committed.isEmpty()) {
        o.insert(QStringLiteral("commitment"), committed);
        if (const QString revealed = hexOf(hostNonce, kCodeNonceBytes); !revealed.isEmpty())
            o.insert(QStringLiteral("hostNonce"), revealed);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

DeclineNotice decodeDeclinePayload(QByteArrayView payload) {
    DeclineNotice notice;
    if (payload.isEmpty())
        return notice;
    const std::optional<QJsonObject> o = objectOf(payload);
    if (!o)
        return notice;
    const QString reason = o->value(QStringLiteral("reason")).toString();
    for (DeclineReason r : kNamedReasons) {
        if (reason == declineReasonName(r))
            notice.reason = r;
    }
    if (notice.reason != DeclineReason::Waiting)
        return notice;
    notice.commitment = exactHex(o->value(QStringLiteral("commitment")), kCommitmentBytes);
    if (!notice.commitment.isEmpty())
        notice.hostNonce = exactHex(o->value(QStringLiteral("hostNonce")), kCodeNonceBytes);
    return notice;
}

InviteCode readInviteCode(const std::optional<std::string>& context) {
    InviteCode code;
    if (!context || context->empty())
        return code;
    const std::optional<QJsonObject> o =
        objectOf(QByteArrayView(context->data(), qsizetype(context->size())));
    if (!o)
        return code;
    const QJsonValue version = o->value(QStringLiteral("codeVersion"));
    // A whole number within int, nothing else (JSON numbers are doubles here).
    const double v = version.toDouble(-1);
    if (!version.isDouble() || v < 1 || v > 1e6 || v != static_cast<double>(static_cast<int>(v)))
        return code;
    code.version = static_cast<int>(v);
    code.deviceNonce = exactHex(o->value(QStringLiteral("codeNonce")), kCodeNonceBytes);
    return code;
}

std::string withInviteCode(const std::string& introJson, const QByteArray& deviceNonce) {
    QJsonObject o = objectOf(QByteArrayView(introJson.data(), qsizetype(introJson.size())))
                        .value_or(QJsonObject());
    o.insert(QStringLiteral("codeVersion"), kCodeExchangeVersion);
    if (const QString nonce = hexOf(deviceNonce, kCodeNonceBytes); !nonce.isEmpty())
        o.insert(QStringLiteral("codeNonce"), nonce);
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace velmora
