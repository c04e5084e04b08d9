// velmora-device [--host ADDR:PORT] [--id ID] [--name NAME] [--identity DIR]
// A display simulator on the device role of the peer link; see device_console.h for what it
// prints and reads.
#include <QCoreApplication>
#include <iostream>

#include "tools/velmora_device/device_console.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-device"));

    QString error;
    bool help = false;
    const auto args = velmora::parseDeviceArguments(app.arguments(), &error, &help);
    if (!args) {
        (help ? std::cout : std::cerr)
            << (help ? "" : "velmora-device: ") << error.toStdString() << std::endl;
        return help ? 0 : 2;
    }

    velmora::PeerLinkOptions options;
    options.identityDirectory = args->identityDirectory;
    velmora::PeerLink link(velmora::PeerLink::Role::Device, args->name, options);
    const velmora::DeviceIntro intro{args->id.toStdString(), args->name.toStdString()};
    link.setIntro(intro);
    if (!args->hostAddress.isEmpty())
        link.setFixedHost(args->hostAddress, args->hostPort);

    velmora::DeviceConsole console(link, intro,
                                   [](const std::string& line) { std::cout << line << std::endl; });
    QObject::connect(&console, &velmora::DeviceConsole::quitRequested, &app,
                     &QCoreApplication::quit);
    console.readCommandsFrom(0);
    link.start();
    return app.exec();
}
