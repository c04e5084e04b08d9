#pragma once
// The panel's look in one place: the text styles (headline, callout, caption), the colours that
// follow the palette (secondary text, accent) and the fixed orange, and the icons. Icons come
// from the desktop's icon theme when it has them and are drawn here otherwise, so the panel
// looks whole on a desktop without a full theme.
// Thread: main (GUI) only.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>

class QLabel;
class QWidget;

namespace velmora::ui {

// The orange the panel uses for the current task, done marks, requests and "Time's up".
QColor orange();
// Text that steps back: the palette's window text at 55 % over the window colour.
QColor secondaryColor(const QPalette& palette);
// The palette's accent (highlight) colour.
QColor accentColor(const QPalette& palette);

enum class TextStyle { Body, Headline, Callout, Caption };
QFont styledFont(TextStyle style, const QFont& base);

// Sets a label's font and text colour; secondary uses secondaryColor() and follows later
// palette changes through refreshSecondaryText().
void styleLabel(QLabel* label, TextStyle style, bool secondary);
// Gives `widget` the secondary text colour and marks it for refreshSecondaryText().
void markSecondary(QWidget* widget);
// Recomputes the secondary colour of every marked widget under `root` (after a theme change).
void refreshSecondaryText(QWidget* root);
void setTextColor(QWidget* widget, const QColor& color);

enum class Symbol {
    CircleOutline,  // an open task
    CheckmarkFill,  // a done task (orange)
    XMark,          // delete / forget
    QuestionFill,   // a device request (orange)
    Timer,
    Photo,  // the preview without a picture
};
// The symbol in `color`, from the icon theme where one exists with the same meaning (drawn
// otherwise). Symbols whose colour carries meaning (orange marks) are always drawn.
QIcon symbol(Symbol which, const QColor& color);
// The same symbol drawn by the program, never from the theme (the tests and the tray use it).
QIcon drawnSymbol(Symbol which, const QColor& color);

// A thin horizontal line between the panel's sections.
QWidget* divider(QWidget* parent);

}  // namespace velmora::ui

class QPushButton;
class QToolButton;

namespace velmora::ui {

// A push button in the small control size (caption font, compact padding, as wide as its text).
QPushButton* smallButton(const QString& text, QWidget* parent);
// A word-wrapped label that asks its layout for the height its text needs at its real width
// (QLabel's own hint guesses a width, which clips text in a fixed-width panel).
QLabel* wrappedLabel(const QString& text, QWidget* parent);
// A borderless button that shows only an icon; `help` is its tooltip and accessible name.
QToolButton* iconButton(const QString& help, QWidget* parent);
// Paints the rounded background of a row (continuous corners approximated by a round rect).
void paintRowBackground(QWidget* row, const QColor& fill, double radius);
// `color` with `opacity` as its alpha.
QColor withOpacity(QColor color, double opacity);

}  // namespace velmora::ui
