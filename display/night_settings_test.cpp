// The brightness and night settings: what the options and display.conf set, the command line over
// the file, and bad values refused (options) or replaced by the default (file) with a message.
#include "display/night_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "display/display_options.h"

namespace velmora::display {
namespace {

using compositor::LightSettings;

std::optional<DisplayOptions> parseOptions(QStringList arguments, QString* error) {
    arguments.prepend(QStringLiteral("velmora-display"));
    bool help = false;
    return parseDisplayArguments(arguments, error, &help);
}

class NightSettingsTest : public ::testing::Test {
  protected:
    QString conf(const QByteArray& text) {
        const QString path = dir.filePath(QStringLiteral("display.conf"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(NightSettingsTest, OptionsAndTheFileSetEachValueAndTheCommandLineWins) {
    conf(
        "brightness = 80\n"
        "[night]\n"
        "hours = 21:15-5:45\n"
        "brightness = 20%\n"
        "clock-only = yes\n"
        "warm = true\n"
        "wake = 30\n");
    LightSettings fromFile;
    fromFile.brightnessPercent = 80;
    fromFile.night.startMinute = 21 * 60 + 15;
    fromFile.night.endMinute = 5 * 60 + 45;
    fromFile.night.brightnessPercent = 20;
    fromFile.night.clockOnly = true;
    fromFile.night.warm = true;
    fromFile.night.wakeSeconds = 30;
    EXPECT_EQ(loadLight(dir.path(), {}), fromFile);

    QString error;
    const auto options = parseOptions(
        {QStringLiteral("--brightness"), QStringLiteral("55"), QStringLiteral("--night"),
         QStringLiteral("off"), QStringLiteral("--night-brightness"), QStringLiteral("0"),
         QStringLiteral("--night-warm"), QStringLiteral("--night-wake"), QStringLiteral("off")},
        &error);
    ASSERT_TRUE(options) << error.toStdString();
    LightSettings both = fromFile;
    both.brightnessPercent = 55;
    both.night.enabled = false;
    both.night.brightnessPercent = 0;
    both.night.wakeSeconds.reset();
    EXPECT_EQ(loadLight(dir.path(), options->light), both);

    // No file and no options: today's night, 45 % from 19:00 to 06:59.
    const auto plain = parseOptions({}, &error);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->light.isEmpty());
    EXPECT_EQ(loadLight(dir.filePath(QStringLiteral("none")), plain->light), LightSettings{});
}

TEST(NightSettings, BadOptionsAreRefusedWithWhatTheyWant) {
    struct Case {
        QStringList arguments;
        const char* says;
    };
    const QString longValue(300, QLatin1Char('9'));
    for (const Case& c : {
             Case{{QStringLiteral("--brightness"), QStringLiteral("101")},
                  "--brightness wants a percentage from 0 to 100, not \"101\""},
             Case{{QStringLiteral("--brightness=-1")},
                  "--brightness wants a percentage from 0 to 100, not \"-1\""},
             Case{{QStringLiteral("--night-brightness"), QStringLiteral("12.5")},
                  "--night-brightness wants a percentage from 0 to 100, not \"12.5\""},
             Case{{QStringLiteral("--night"), QStringLiteral("24:00-06:00")},
                  "--night wants START-END as HH:MM-HH:MM (two different times) or off, not "
                  "\"24:00-06:00\""},
             Case{{QStringLiteral("--night"), QStringLiteral("22:60-06:00")},
                  "not \"22:60-06:00\""},
             Case{{QStringLiteral("--night"), QStringLiteral("22:00-22:00")},
                  "two different times"},
             Case{{QStringLiteral("--night"), QStringLiteral("22:00")}, "not \"22:00\""},
             Case{{QStringLiteral("--night-wake"), QStringLiteral("3601")},
                  "--night-wake wants off or seconds from 0 to 3600, not \"3601\""},
             Case{{QStringLiteral("--night-wake"), QStringLiteral("soon")}, "not \"soon\""},
             // A long value is quoted cut short.
             Case{{QStringLiteral("--brightness"), longValue},
                  "not \"9999999999999999999999999999999999999999...\""},
             Case{{QStringLiteral("--night-warm=yes")}, "night-warm"},
         }) {
        QString error;
        EXPECT_FALSE(parseOptions(c.arguments, &error)) << c.arguments.join(u' ').toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says)))
            << c.arguments.join(u' ').toStdString() << ": " << error.toStdString();
    }
}

TEST_F(NightSettingsTest, BadFileValuesKeepTheDefaultAndSaySo) {
    struct Case {
        const char* name;
        QByteArray text;
        int brightness;  // what is read
        int nightStart;
        const char* warning;  // empty: none
    };
    const Case cases[] = {
        {"a good value", "brightness=70\n", 70, 19 * 60, ""},
        {"out of bounds", "brightness=150\n", 100, 19 * 60,
         "brightness wants a percentage from 0 to 100, not \"150\"; the default is used"},
        {"not a number", "brightness=bright\n", 100, 19 * 60, "not \"bright\""},
        {"empty", "brightness=\n", 100, 19 * 60, "not \"\""},
        {"a list", "brightness=1,2\n", 100, 19 * 60, "not \"1,2\""},
        {"a bad value beside a good one", "brightness=50\n[night]\nhours=7pm-7am\n", 50, 19 * 60,
         "night/hours wants START-END as HH:MM-HH:MM (two different times) or off, not "
         "\"7pm-7am\"; the default is used"},
        {"unknown key", "[night]\nhours=23:00-06:00\nbrightnes=10\n", 100, 23 * 60,
         "unknown setting \"night/brightnes\""},
        {"too large", QByteArray("brightness=70\n") + QByteArray(70 * 1024, '#'), 100, 19 * 60,
         "not a file of at most 64 KiB; the defaults are used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = conf(c.text);
        QStringList warnings;
        const LightSettings light = readLightFile(path, &warnings);
        EXPECT_EQ(light.brightnessPercent, c.brightness);
        EXPECT_EQ(light.night.startMinute, c.nightStart);
        if (*c.warning == '\0') {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
            EXPECT_TRUE(warnings.front().startsWith(path + QStringLiteral(": ")));
            EXPECT_TRUE(warnings.front().contains(QString::fromUtf8(c.warning)))
                << warnings.front().toStdString();
        }
    }
    // A folder where the file should be is reported, not read.
    QStringList warnings;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub.conf")));
    EXPECT_EQ(readLightFile(dir.filePath(QStringLiteral("sub.conf")), &warnings), LightSettings{});
    EXPECT_EQ(warnings.size(), 1);
}

}  // namespace
}  // namespace velmora::display
