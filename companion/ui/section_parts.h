#pragma once
// Small pieces the panel's sections share: their column, the caption heading and callout hint,
// the scene names as the panel writes them, and the Tab order that follows the layout.
// Thread: main (GUI) only.

#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <string_view>

namespace velmora::ui {

// `section`'s layout: a column with `spacing` and no margins of its own.
QVBoxLayout* sectionColumn(QWidget* section, int spacing);
// "Devices": caption font, semibold, secondary colour.
QLabel* captionHeading(const QString& text, QWidget* parent);
// A word-wrapped hint in the callout font and secondary colour.
QLabel* calloutHint(const QString& text, QWidget* parent);
// "RAIN" reads "Rain".
QString capitalised(std::string_view upper);
// True for text of spaces and tabs only, as the "Add" and "Ask" buttons ask.
bool blankOfSpacesAndTabs(const QString& text);

// Sets the Tab order of every focusable widget under `root` to the order the layouts show them
// in, top to bottom and left to right (rows made later would otherwise come last).
void orderTabsByLayout(QWidget* root);

}  // namespace velmora::ui
