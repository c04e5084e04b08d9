#pragma once
// A sound file for the player tests: a WAV of silence with a title ("Morning Tune") and an
// artist ("Ana Lind") in its INFO list, as players read them.

#include <QByteArray>
#include <QtEndian>

namespace velmora::testing {

// A WAV of silence with a title and an artist in its INFO list.
inline QByteArray wavWithTags(int seconds) {
    auto le32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto le16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto tag = [&](const char* id, QByteArray value) {
        value += '\0';
        if (value.size() % 2)
            value += '\0';
        return QByteArray(id) + le32(static_cast<quint32>(value.size())) + value;
    };
    const int rate = 8000;
    const QByteArray samples(rate * 2 * seconds, '\0');
    const QByteArray fmt = QByteArray("fmt ") + le32(16) + le16(1) + le16(1) + le32(rate) +
                           le32(rate * 2) + le16(2) + le16(16);
    const QByteArray info =
        QByteArray("INFO") + tag("INAM", "Morning Tune") + tag("IART", "Ana Lind");
    const QByteArray list = QByteArray("LIST") + le32(static_cast<quint32>(info.size())) + info;
    const QByteArray data =
        QByteArray("data") + le32(static_cast<quint32>(samples.size())) + samples;
    const QByteArray body = QByteArray("WAVE") + fmt + list + data;
    return QByteArray("RIFF") + le32(static_cast<quint32>(body.size())) + body;
}

}  // namespace velmora::testing
