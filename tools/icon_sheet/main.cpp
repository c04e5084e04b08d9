// velmora-icon-sheet: every built-in icon in one picture, for docs/icons.md: a grid of the
// icons enlarged, each dot round as on the display (unlit dots dim), with its name below.
//
//   velmora-icon-sheet OUTPUT.png [--columns N]
//
// Draws off screen (no display needed). Status 0 when the picture was written, 2 for a bad
// command line, 1 when it could not be written.

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QString>
#include <cstdio>
#include <string>

#include "kit/compositor/icons.h"

namespace {

using namespace velmora;

constexpr int kDot = 10;    // a dot's pitch in pixels
constexpr int kGap = 2;     // between neighbouring dots
constexpr int kCell = 132;  // a cell's width: the icon and room for its name
constexpr int kNameHeight = 26;
constexpr int kMargin = 16;
const QColor kBackground(12, 12, 14);
const QColor kUnlit(28, 28, 28);
const QColor kName(220, 220, 220);

void drawIconCell(QPainter& p, const IconImage& icon, const QString& name, int left, int top) {
    const int side = kIconSide * kDot;
    const int x0 = left + (kCell - side) / 2;
    const IconImage::Still& still = icon.at(0);
    p.setPen(Qt::NoPen);
    for (int row = 0; row < kIconSide; ++row) {
        for (int column = 0; column < kIconSide; ++column) {
            const auto& dot = still.dots[static_cast<std::size_t>(row * kIconSide + column)];
            p.setBrush(dot ? QColor(dot->r, dot->g, dot->b) : kUnlit);
            p.drawEllipse(QRectF(x0 + column * kDot + kGap / 2.0, top + row * kDot + kGap / 2.0,
                                 kDot - kGap, kDot - kGap));
        }
    }
    p.setPen(kName);
    p.drawText(QRect(left, top + side + 4, kCell, kNameHeight), Qt::AlignHCenter | Qt::AlignTop,
               name);
}

int usage(const char* problem) {
    std::fprintf(stderr,
                 "velmora-icon-sheet: %s\nUsage: velmora-icon-sheet OUTPUT.png [--columns N]\n",
                 problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Off screen unless told otherwise: the sheet is a file, not a window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString output;
    int columns = 8;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--columns") && i + 1 < args.size()) {
            bool ok = false;
            columns = args[++i].toInt(&ok);
            if (!ok || columns < 1 || columns > 48)
                return usage("--columns wants a number from 1 to 48");
        } else if (args[i].startsWith(QLatin1Char('-'))) {
            return usage("unknown option");
        } else if (output.isEmpty()) {
            output = args[i];
        } else {
            return usage("one OUTPUT.png only");
        }
    }
    if (output.isEmpty())
        return usage("which file to write?");

    const auto names = compositor::builtinIconNames();
    const int count = static_cast<int>(names.size());
    const int rows = (count + columns - 1) / columns;
    const int cellHeight = kIconSide * kDot + 4 + kNameHeight + 8;
    QImage sheet(kMargin * 2 + columns * kCell, kMargin * 2 + rows * cellHeight,
                 QImage::Format_RGB32);
    sheet.fill(kBackground);
    {
        QPainter p(&sheet);
        p.setRenderHint(QPainter::Antialiasing);
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(14);
        p.setFont(font);
        for (int i = 0; i < count; ++i) {
            const std::string_view name = names[static_cast<std::size_t>(i)];
            drawIconCell(p, *compositor::builtinIcon(name),
                         QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                         kMargin + (i % columns) * kCell, kMargin + (i / columns) * cellHeight);
        }
    }
    QImageWriter writer(output, "png");
    if (!writer.write(sheet)) {
        std::fprintf(stderr, "velmora-icon-sheet: could not write %s: %s\n", qUtf8Printable(output),
                     qUtf8Printable(writer.errorString()));
        return 1;
    }
    std::printf("Wrote %d icons to %s\n", count, qUtf8Printable(output));
    return 0;
}
