#pragma once
// The command line of velmora-display and the small files it keeps in its folder
// ($XDG_CONFIG_HOME/velmora-display/, mode 0700): the device identifier made once
// (device-id), the TLS identity (peer-identity.pem, made by the peer link), and whether a
// companion has ever let it in (admitted). Every file is mode 0600.
// Thread: main.

#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "display/led_output_config.h"
#include "display/night_settings.h"

namespace velmora::display {

struct DisplayOptions {
    QString hostAddress;  // empty: discover the companion over DNS-SD
    quint16 hostPort = 0;
    // Without --host: the companion on this computer is also tried at 127.0.0.1 on this port
    // while discovery fails or finds none (VELMORA_PEER_PORT, as the companion reads it).
    quint16 localPeerPort = 7879;
    QString name;  // the introduced name; the pretty host name by default
    QString configDirectory;
    bool fullScreen = false;
    QString frameOut;               // PNG replaced on every change
    QString frameStream;            // raw frames to a FIFO, a file, or "-" for standard output
    std::optional<bool> use24Hour;  // absent: the locale's choice
    bool dimAtNight = true;
    QSize windowSize{800, 320};
    QList<LightArgument> light;  // brightness and night settings given on the command line
    bool headless = false;       // no window and no display server
    std::vector<led::OutputConfig> outputs;  // --output, in the order given
};

// Parses the arguments (the first is the program) and VELMORA_PEER_PORT. Absent with the message
// in *error (one line, without the program's name) on a bad argument or variable; or with
// *helpShown set and the text to print in *error (ending in a line break) for --help and --version.
std::optional<DisplayOptions> parseDisplayArguments(const QStringList& arguments, QString* error,
                                                    bool* helpShown);

// $XDG_CONFIG_HOME/velmora-display (~/.config/velmora-display; programFolders()). The device
// identifier and the TLS identity are kept there too (the kit's loadOrCreateDeviceId and
// TlsIdentity).
QString defaultConfigDirectory();

bool readAdmitted(const QString& dir);
// Remembers that a companion let this display in; false when it could not be saved.
bool writeAdmitted(const QString& dir);

}  // namespace velmora::display
