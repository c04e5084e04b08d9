#pragma once
// The update feed: a small JSON document that names the newest release.
//
//   {"version": "1.4.2",                      required; dot-separated decimal numbers
//    "releaseDate": "2026-11-30",             optional; an ISO 8601 date
//    "downloadPage": "https://…/download",    required; an absolute https address
//    "notes": "What is new, in plain text."}  optional; shown as plain text, never as markup
//
// Unknown keys are ignored. The feed only ever points at a page for people: nothing in it is
// downloaded or run.
// Thread: any; pure functions.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QUrl>
#include <QVersionNumber>
#include <optional>

#include "kit/model/result.h"

namespace velmora {

struct UpdateInfo {
    QString version;    // as the feed writes it
    QDate releaseDate;  // null when the feed gives none
    QUrl downloadPage;
    QString notes;
    bool operator==(const UpdateInfo&) const = default;
};

// A version of at most 8 components of at most 9 digits each ("1", "0.1.0", "1.10"); absent for
// anything else, including suffixes ("1.0-beta") and signs. Normalised, so 1.0 equals 1.0.0 and
// 1.10 is above 1.9.
std::optional<QVersionNumber> parseVersion(const QString& text);

// Reads the feed's JSON text. Fails with DataCorrupted (not a JSON object), KeyNotFound,
// TypeMismatch or InvalidValue (a version, date or address that does not read).
Result<UpdateInfo> parseUpdateFeed(const QByteArray& body);

}  // namespace velmora
