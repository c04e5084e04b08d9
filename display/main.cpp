// velmora-display: this computer's screen as the Velmora desk display. See --help for the
// options and the input table, docs/display.md for the behaviour.
#include <QApplication>
#include <iostream>

#include "display/display_controller.h"
#include "display/dot_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora-display"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("velmora-display"));

    QString error;
    bool help = false;
    auto options = velmora::display::parseDisplayArguments(app.arguments(), &error, &help);
    if (!options) {
        (help ? std::cout : std::cerr)
            << (help ? "" : "velmora-display: ") << error.toStdString() << std::endl;
        return help ? 0 : 2;
    }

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
