// velmora-display: this computer's screen as the Velmora desk display. See --help for the
// options and the input table, docs/display.md for the behaviour.
//
// The command line is read before any Qt application exists, and Qt gets none of it: Qt's
// platform plugins take options of their own (X11's takes -name and --name, -display, -geometry,
// ...) before a program sees them, and --help, --version and a refused option must work without
// a display server. Qt's platform is chosen by QT_QPA_PLATFORM, as for every Qt program.
//
// Without --headless the window needs a display server. Its absence is said in a sentence (status
// 2) before Qt's GUI starts, and a server that is named but cannot be reached is said the same
// way when Qt finds out, instead of Qt's abort.
#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/process_signals.h"
#include "display/display_controller.h"
#include "display/display_server.h"
#include "display/dot_window.h"
#include "kit/link/program_folders.h"

namespace {

QtMessageHandler g_qtMessages = nullptr;

// Installed while the window's platform starts. Qt's last word when no platform plugin could
// start is a fatal message, which would abort with advice to reinstall the program; the reasons
// were logged before it (for example "could not connect to display :1").
void whileThePlatformStarts(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    if (type != QtFatalMsg) {
        g_qtMessages(type, context, message);
        return;
    }
    const QString tried =
        velmora::display::platformsTried(velmora::display::DisplayServerEnvironment::current())
            .join(QStringLiteral(", "));
    std::fprintf(stderr,
                 "velmora-display: no window can be opened: Qt could not start its platform "
                 "(%s; see above). Use --headless to run without a window.\n",
                 qUtf8Printable(tried));
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace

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
        if (help) {
            std::cout << error.toStdString();
            return 0;
        }
        std::cerr << "velmora-display: " << error.toStdString() << std::endl;
        return 2;
    }

    // An older version's folder gets its new name before anything in it is read.
    if (options->configDirectory == velmora::programFolders(velmora::Program::Display).config) {
        const velmora::FolderMoves moved = velmora::moveOldFolders(velmora::Program::Display);
        for (const QString& note : moved.notes)
            std::cerr << "velmora-display: " << note.toStdString() << std::endl;
        if (moved.failed) {
            std::cerr << "velmora-display: not started, so that it does not begin afresh beside "
                         "the older folder"
                      << std::endl;
            return 1;
        }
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

    const QString missing =
        velmora::display::noDisplayServer(velmora::display::DisplayServerEnvironment::current());
    if (!missing.isEmpty()) {
        std::cerr << "velmora-display: " << missing.toStdString() << std::endl;
        return 2;
    }
    g_qtMessages = qInstallMessageHandler(whileThePlatformStarts);
    QApplication app(qtArgc, qtArgv);
    qInstallMessageHandler(g_qtMessages);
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
