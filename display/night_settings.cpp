#include "display/night_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <array>

namespace velmora::display {

namespace {

using compositor::LightSettings;

// Each reader sets its part of `light` from `text`, or says what it wants and leaves it alone.
using Reader = bool (*)(const QString& text, LightSettings* light);

bool readNumber(const QString& text, int min, int max, int* out) {
    static const QRegularExpression digits(QStringLiteral("^\\d{1,5}$"));
    if (!digits.match(text).hasMatch())
        return false;
    const int n = text.toInt();
    if (n < min || n > max)
        return false;
    *out = n;
    return true;
}

bool readPercent(const QString& text, int* out) {
    QString t = text;
    if (t.endsWith(QLatin1Char('%')))
        t = t.chopped(1).trimmed();
    return readNumber(t, 0, 100, out);
}

bool readSwitch(const QString& text, bool* out) {
    const QString t = text.toLower();
    if (t == u"true" || t == u"yes" || t == u"on" || t == u"1") {
        *out = true;
        return true;
    }
    if (t == u"false" || t == u"no" || t == u"off" || t == u"0") {
        *out = false;
        return true;
    }
    return false;
}

bool readHours(const QString& text, LightSettings* light) {
    if (text.compare(u"off", Qt::CaseInsensitive) == 0) {
        light->night.enabled = false;
        return true;
    }
    static const QRegularExpression form(
        QStringLiteral("^(\\d{1,2}):(\\d{2})\\s*-\\s*(\\d{1,2}):(\\d{2})$"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return false;
    const int startHour = m.captured(1).toInt();
    const int startMinute = m.captured(2).toInt();
    const int endHour = m.captured(3).toInt();
    const int endMinute = m.captured(4).toInt();
    if (startHour > 23 || endHour > 23 || startMinute > 59 || endMinute > 59)
        return false;
    const int start = startHour * 60 + startMinute;
    const int end = endHour * 60 + endMinute;
    if (start == end)
        return false;  // no length, or all day: say which by choosing other times or "off"
    light->night.enabled = true;
    light->night.startMinute = start;
    light->night.endMinute = end;
    return true;
}

bool readWake(const QString& text, LightSettings* light) {
    if (text.compare(u"off", Qt::CaseInsensitive) == 0) {
        light->night.wakeSeconds.reset();
        return true;
    }
    int seconds = 0;
    if (!readNumber(text, 0, compositor::kMaxWakeSeconds, &seconds))
        return false;
    light->night.wakeSeconds = seconds;
    return true;
}

struct Setting {
    const char* key;        // in display.conf
    const char* option;     // on the command line
    const char* valueName;  // absent: a switch that the option turns on
    const char* wants;      // what a bad value is told
    const char* help;
    Reader read;
};

const std::array<Setting, 6> kSettings{{
    {"brightness", "brightness", "PERCENT", "wants a percentage from 0 to 100",
     "brightness of the dots, in the window and in every frame written out, 0 to 100 "
     "(default 100)",
     [](const QString& t, LightSettings* l) { return readPercent(t, &l->brightnessPercent); }},
    {"night/hours", "night", "START-END|off",
     "wants START-END as HH:MM-HH:MM (two different times) or off",
     "the night's hours, e.g. 22:00-06:30 (across midnight when the end comes first), or off "
     "for no night (default 19:00-07:00)",
     readHours},
    {"night/brightness", "night-brightness", "PERCENT", "wants a percentage from 0 to 100",
     "brightness at night instead of --brightness, 0 to 100 (default 45)",
     [](const QString& t, LightSettings* l) {
         return readPercent(t, &l->night.brightnessPercent);
     }},
    {"night/clock-only", "night-clock-only", nullptr, "wants true or false",
     "at night show only the clock, whatever the mode; messages only when they wake the display",
     [](const QString& t, LightSettings* l) { return readSwitch(t, &l->night.clockOnly); }},
    {"night/warm", "night-warm", nullptr, "wants true or false",
     "at night tint the dots warmer (less blue)",
     [](const QString& t, LightSettings* l) { return readSwitch(t, &l->night.warm); }},
    {"night/wake", "night-wake", "SECONDS|off", "wants off or seconds from 0 to 3600",
     "at night a message, request or urgent notice wakes the display: drawn as by day while "
     "it shows and SECONDS after; off (the default) leaves it at the night's look",
     readWake},
}};

// A value as quoted in a message: a long one is cut.
QString quoted(const QString& value) {
    constexpr qsizetype kShown = 40;
    return QLatin1Char('"') +
           (value.size() > kShown ? value.left(kShown) + QStringLiteral("...") : value) +
           QLatin1Char('"');
}

const Setting* settingOf(const QString& key) {
    for (const Setting& s : kSettings) {
        if (key == QLatin1String(s.key))
            return &s;
    }
    return nullptr;
}

}  // namespace

std::vector<cli::OptionSpec> lightOptions() {
    std::vector<cli::OptionSpec> options;
    for (const Setting& s : kSettings) {
        options.push_back({s.option, '\0', s.valueName ? s.valueName : "",
                           std::string(s.help) + " [display.conf: " + s.key + ']'});
    }
    return options;
}

bool readLightArguments(const cli::ParsedOptions& parsed, QList<LightArgument>* arguments,
                        QString* error) {
    arguments->clear();
    LightSettings check;
    for (const Setting& s : kSettings) {
        if (!parsed.isSet(s.option))
            continue;
        const QString value = s.valueName ? QString::fromStdString(parsed.value(s.option)).trimmed()
                                          : QStringLiteral("true");
        if (!s.read(value, &check)) {
            *error = QStringLiteral("--") + QLatin1String(s.option) + QLatin1Char(' ') +
                     QLatin1String(s.wants) + QStringLiteral(", not ") + quoted(value);
            return false;
        }
        arguments->append(LightArgument{QLatin1String(s.key), value});
    }
    return true;
}

LightSettings readLightFile(const QString& path, QStringList* warnings) {
    LightSettings light;
    const QFileInfo info(path);
    if (!info.exists())
        return light;
    const auto warn = [&](const QString& what) {
        warnings->append(path + QStringLiteral(": ") + what);
    };
    if (!info.isFile() || info.size() > kMaxSettingsFileBytes) {
        warn(QStringLiteral("not a file of at most %1 KiB; the defaults are used")
                 .arg(kMaxSettingsFileBytes / 1024));
        return light;
    }
    // QSettings says nothing of a file it cannot open: try it first.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        warn(QStringLiteral("could not be read (") + file.errorString() +
             QStringLiteral("); the defaults are used"));
        return light;
    }
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        warn(QStringLiteral("is not an INI file; the defaults are used"));
        return light;
    }
    for (const QString& key : settings.allKeys()) {
        const Setting* s = settingOf(key);
        if (!s) {
            warn(QStringLiteral("unknown setting ") + quoted(key));
            continue;
        }
        // A value with a comma reads as a list, and a list is no value of ours.
        const QVariant raw = settings.value(key);
        const QString value =
            raw.typeId() == QMetaType::QString ? raw.toString().trimmed() : QString();
        LightSettings next = light;
        if (!s->read(value, &next)) {
            warn(
                QLatin1String(s->key) + QLatin1Char(' ') + QLatin1String(s->wants) +
                QStringLiteral(", not ") +
                quoted(raw.typeId() == QMetaType::QString ? value : raw.toStringList().join(u',')) +
                QStringLiteral("; the default is used"));
            continue;
        }
        light = next;
    }
    return light;
}

LightSettings loadLight(const QString& configDirectory, const QList<LightArgument>& arguments) {
    QStringList warnings;
    LightSettings light =
        readLightFile(QDir(configDirectory).filePath(QLatin1String(kSettingsFileName)), &warnings);
    for (const QString& w : warnings)
        qWarning("velmora-display: %s", qUtf8Printable(w));
    for (const LightArgument& a : arguments) {
        if (const Setting* s = settingOf(a.key))
            s->read(a.value, &light);
    }
    return light;
}

}  // namespace velmora::display
