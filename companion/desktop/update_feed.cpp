/*
 * Turns the bytes of the update feed into an UpdateInfo, or into an error that names the first
 * thing wrong. Members are checked in a fixed order (version, downloadPage, releaseDate, notes),
 * so a feed with several faults reports the earliest of them. Version text is checked by the same
 * parseVersion() that callers use to compare versions, so a version that got through here parses
 * again later.
 */
#include "companion/desktop/update_feed.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace velmora {

namespace {

// Reads an optional string member; absent when missing or null, a failure for another type.
Result<std::optional<QString>> optionalString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<QString>();
    if (!it->is_string())
        return fail(ErrorCode::TypeMismatch, std::string(key) + " is not a string");
    return std::optional<QString>(QString::fromStdString(it->get<std::string>()));
}

}  // namespace

std::optional<QVersionNumber> parseVersion(const QString& text) {
    // Nine digits keep every component within an int (999999999 is below 2147483647), and one
    // component plus up to seven more makes the limit of eight.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,7}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    // Normalising drops trailing zeros: 1.0.0 and 1.0 both become 1, while 1.10 stays 1.10.
    return QVersionNumber::fromString(text).normalized();
}

Result<UpdateInfo> parseUpdateFeed(const QByteArray& body) {
    // The last argument turns exceptions off; malformed text comes back as a discarded value,
    // which the next line tests.
    const auto doc = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return fail(ErrorCode::DataCorrupted, "the feed is not a JSON object");

    UpdateInfo info;
    auto version = optionalString(doc, "version");
    if (!version)
        return Unexpected<Error>{version.error()};
    if (!version->has_value())
        return fail(ErrorCode::KeyNotFound, "version is missing");
    if (!parseVersion(**version))
        return fail(ErrorCode::InvalidValue, "version is not a version number");
    // The feed's own spelling is kept for display, so 2.0 is shown as 2.0 and not in its
    // normalised form 2.
    info.version = **version;

    auto page = optionalString(doc, "downloadPage");
    if (!page)
        return Unexpected<Error>{page.error()};
    if (!page->has_value())
        return fail(ErrorCode::KeyNotFound, "downloadPage is missing");
    info.downloadPage = QUrl(**page, QUrl::StrictMode);
    // Only a web page for people: a file: or custom-scheme address could start a program when
    // it is opened.
    if (!info.downloadPage.isValid() || info.downloadPage.scheme() != QStringLiteral("https") ||
        info.downloadPage.host().isEmpty())
        return fail(ErrorCode::InvalidValue, "downloadPage is not an https address");

    auto date = optionalString(doc, "releaseDate");
    if (!date)
        return Unexpected<Error>{date.error()};
    if (date->has_value()) {
        // An unreadable date gives an invalid QDate, which must be refused here because an invalid
        // date otherwise stands for a feed without one.
        info.releaseDate = QDate::fromString(**date, Qt::ISODate);
        if (!info.releaseDate.isValid())
            return fail(ErrorCode::InvalidValue, "releaseDate is not a date");
    }

    auto notes = optionalString(doc, "notes");
    if (!notes)
        return Unexpected<Error>{notes.error()};
    info.notes = notes->value_or(QString());
    return info;
}

}  // namespace velmora
