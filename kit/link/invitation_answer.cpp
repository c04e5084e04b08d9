#include "kit/link/invitation_answer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "kit/link/verification_code.h"

namespace velmora {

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
    }
    return {};
}

QByteArray encodeDeclinePayload(DeclineReason reason, const QByteArray& nonce) {
    if (reason == DeclineReason::Unspecified)
        return {};
    QJsonObject o{{QStringLiteral("reason"), declineReasonName(reason)}};
    if (reason == DeclineReason::Waiting && nonce.size() == qsizetype(kRequestNonceBytes))
        o.insert(QStringLiteral("nonce"), QString::fromLatin1(nonce.toHex()));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

DeclineNotice decodeDeclinePayload(QByteArrayView payload) {
    DeclineNotice notice;
    if (payload.isEmpty())
        return notice;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return notice;
    const QJsonObject o = doc.object();
    const QString reason = o.value(QStringLiteral("reason")).toString();
    for (DeclineReason r :
         {DeclineReason::Waiting, DeclineReason::Refused, DeclineReason::TooManyRequests}) {
        if (reason == declineReasonName(r))
            notice.reason = r;
    }
    if (notice.reason != DeclineReason::Waiting)
        return notice;
    const QString hex = o.value(QStringLiteral("nonce")).toString();
    const QByteArray nonce = QByteArray::fromHex(hex.toLatin1());
    // fromHex skips what is not a digit; only an exact, whole value counts.
    if (hex.size() == qsizetype(2 * kRequestNonceBytes) &&
        nonce.size() == qsizetype(kRequestNonceBytes) &&
        QString::fromLatin1(nonce.toHex()) == hex.toLower())
        notice.nonce = nonce;
    return notice;
}

}  // namespace velmora
