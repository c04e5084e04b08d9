// velmora-device [--host ADDR:PORT] [--id ID] [--name NAME] [--identity DIR] | -h | -v
// A display simulator on the device role of the peer link; see device_console.h for what it
// prints and reads.
#include <QCoreApplication>
#include <iostream>

#include "tools/velmora_device/device_console.h"

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("velmora-device"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    // Read before Qt starts, as the other programs do.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QString error;
    bool help = false;
    const auto args = velmora::parseDeviceArguments(arguments, &error, &help);
    if (!args) {
        if (help) {
            std::cout << error.toStdString();
            return 0;
        }
        std::cerr << "velmora-device: " << error.toStdString() << std::endl;
        return 2;
    }

    QCoreApplication app(argc, argv);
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
