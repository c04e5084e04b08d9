#pragma once
// The display's brightness and night, from its settings file (display.conf in its folder, an INI
// file the person writes; the display never writes it) and from the command line, which wins.
// One table names each setting once: its key in the file, its option, its values and its help.
//
//   brightness=80            --brightness PERCENT        0..100, default 100
//   [night]
//   hours=22:00-06:30        --night START-END|off       default 19:00-07:00
//   brightness=20            --night-brightness PERCENT  0..100, default 45
//   clock-only=true          --night-clock-only          default false
//   warm=true                --night-warm                default false
//   wake=30                  --night-wake SECONDS|off    0..3600, default off
//
// Thread: main. Read once at start.
// Failure: a bad option is refused with a message (the display exits with status 2); a file that
// cannot be read, an unknown key or a bad value in it is reported and the default is used.

#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

#include "kit/cli/options.h"
#include "kit/compositor/night_light.h"

namespace velmora::display {

// The settings file's name in the display's folder, and the largest file read.
inline constexpr const char* kSettingsFileName = "display.conf";
inline constexpr qint64 kMaxSettingsFileBytes = 64 * 1024;

// A setting given on the command line, as its key and value would stand in the file.
struct LightArgument {
    QString key;
    QString value;
    bool operator==(const LightArgument&) const = default;
};

// The options of the table, for the display's command line.
std::vector<cli::OptionSpec> lightOptions();

// The table's options in `parsed`, each checked. False with the message in *error at the first
// bad value.
bool readLightArguments(const cli::ParsedOptions& parsed, QList<LightArgument>* arguments,
                        QString* error);

// The settings of the file at `path` over the defaults; a missing file gives the defaults
// quietly. Each problem adds a line to *warnings.
compositor::LightSettings readLightFile(const QString& path, QStringList* warnings);

// The settings the display runs with: the file in `configDirectory`, then `arguments` (from
// readLightArguments). Problems with the file are logged.
compositor::LightSettings loadLight(const QString& configDirectory,
                                    const QList<LightArgument>& arguments);

}  // namespace velmora::display
