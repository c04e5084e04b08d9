// velmora-display: this computer's screen as the Velmora desk display. See --help for the
// options and the input table, docs/display.md for the behaviour.
//
// The command line is read before any Qt application exists, and Qt gets none of it: Qt's
// platform plugins take options of their own (X11's takes -name and --name, -display, -geometry,
// ...) before a program sees them, and --help, --version and a refused option must work without
// a display server. Qt's platform is chosen by QT_QPA_PLATFORM, as for every Qt program.
#include <QApplication>
#include <QCoreApplication>
#include <iostream>

#include "app/process_signals.h"
#include "display/display_controller.h"
#include "display/dot_window.h"

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("velmora-display"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QString error;
    bool help = false;
    auto options = velmora::display::parseDisplayArguments(arguments, &error, &help);
    if (!options) {
        (help ? std::cout : std::cerr)
            << (help ? "" : "velmora-display: ") << error.toStdString() << std::endl;
        return help ? 0 : 2;
    }

    // Only the program's name: everything else was ours.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};

    // SIGTERM (a service manager, a session that ends) and SIGINT quit as Ctrl+Q does: the event
    // loop ends and the controller goes, telling the LED receivers on its way.
    if (options->headless) {
        QCoreApplication app(qtArgc, qtArgv);
        velmora::quitOnSignals(app);
        velmora::display::DisplayController controller(*options);
        controller.start();
        return app.exec();
    }

    QApplication app(qtArgc, qtArgv);
    velmora::quitOnSignals(app);
    QApplication::setDesktopFileName(QStringLiteral("velmora-display"));
    velmora::display::DisplayController controller(*options);
    velmora::display::DotWindow window(controller);
    window.resize(options->windowSize);
    if (options->fullScreen) {
        window.showFullScreen();
    } else {
        window.show();
    }
    controller.start();
    return app.exec();
}
