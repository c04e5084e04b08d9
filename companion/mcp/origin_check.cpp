#include "companion/mcp/origin_check.h"

#include <QString>
#include <QUrl>
#include <string>

namespace velmora {

bool isLoopbackOrigin(std::string_view origin) {
    const QUrl url(QString::fromUtf8(origin.data(), static_cast<qsizetype>(origin.size())),
                   QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    return host == u"127.0.0.1" || host == u"localhost" || host == u"::1";
}

bool isLoopbackHost(std::string_view host, std::uint16_t port) {
    std::string name(host);
    const std::string suffix = ":" + std::to_string(port);
    const bool bracketed = !name.empty() && name.front() == '[';
    const auto colon = bracketed ? name.find("]:") : name.rfind(':');
    if (colon != std::string::npos) {
        const std::string given = name.substr(bracketed ? colon + 1 : colon);
        if (given != suffix)
            return false;
        name.erase(bracketed ? colon + 1 : colon);
    }
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool isJsonContentType(std::string_view value) {
    std::string_view type = value.substr(0, value.find(';'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.front()))
        type.remove_prefix(1);
    while (!type.empty() && blank(type.back()))
        type.remove_suffix(1);
    constexpr std::string_view kJson = "application/json";
    if (type.size() != kJson.size())
        return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const char c = type[i] >= 'A' && type[i] <= 'Z' ? static_cast<char>(type[i] + 32) : type[i];
        if (c != kJson[i])
            return false;
    }
    return true;
}

}  // namespace velmora
