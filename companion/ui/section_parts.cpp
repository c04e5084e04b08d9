#include "companion/ui/section_parts.h"

#include <QScrollArea>
#include <algorithm>
#include <vector>

#include "companion/ui/keyed_rows.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {

QVBoxLayout* sectionColumn(QWidget* section, int spacing) {
    auto* box = new QVBoxLayout(section);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return box;
}

QWidget* rowContainer(const QString& objectName, int spacing, QWidget* parent) {
    auto* container = new QWidget(parent);
    container->setObjectName(objectName);
    sectionColumn(container, spacing);
    container->hide();
    return container;
}

QLabel* captionHeading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont f = styledFont(TextStyle::Caption, label->font());
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    markSecondary(label);
    return label;
}

QLabel* calloutHint(const QString& text, QWidget* parent) {
    auto* label = wrappedLabel(text, parent);
    styleLabel(label, TextStyle::Callout, true);
    return label;
}

QString capitalised(std::string_view upper) {
    const QString s = QString::fromUtf8(upper.data(), qsizetype(upper.size())).toLower();
    return s.isEmpty() ? s : s.left(1).toUpper() + s.mid(1);
}

bool blankOfSpacesAndTabs(const QString& text) {
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); });
}

namespace {

void collectFocusable(QLayout* layout, std::vector<QWidget*>& out);

void collectFocusable(QWidget* widget, std::vector<QWidget*>& out) {
    if (widget->focusPolicy() & Qt::TabFocus)
        out.push_back(widget);
    if (auto* scroll = qobject_cast<QScrollArea*>(widget); scroll && scroll->widget())
        collectFocusable(scroll->widget(), out);
    else if (widget->layout())
        collectFocusable(widget->layout(), out);
}

void collectFocusable(QLayout* layout, std::vector<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget())
            collectFocusable(w, out);
        else if (QLayout* inner = item->layout())
            collectFocusable(inner, out);
    }
}

}  // namespace

QWidget* firstFocusable(QWidget* root) {
    std::vector<QWidget*> chain;
    if (root->layout())
        collectFocusable(root->layout(), chain);
    for (QWidget* w : chain)
        if (w->isVisibleTo(root) && w->isEnabled())
            return w;
    return nullptr;
}

void orderTabsByLayout(QWidget* root) {
    std::vector<QWidget*> chain;
    if (root->layout())
        collectFocusable(root->layout(), chain);
    for (std::size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

}  // namespace velmora::ui
