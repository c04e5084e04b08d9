#include "companion/ui/ui_style.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

namespace velmora::ui {

QColor orange() {
    return QColor(255, 149, 0);
}

QColor secondaryColor(const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor back = palette.color(QPalette::Window);
    const double a = 0.55;
    return QColor::fromRgbF(float(text.redF() * a + back.redF() * (1 - a)),
                            float(text.greenF() * a + back.greenF() * (1 - a)),
                            float(text.blueF() * a + back.blueF() * (1 - a)));
}

QColor accentColor(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}

QFont styledFont(TextStyle style, const QFont& base) {
    QFont f = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    switch (style) {
        case TextStyle::Body:
            break;
        case TextStyle::Headline:
            f.setPointSizeF(size * 1.15);
            f.setWeight(QFont::DemiBold);
            break;
        case TextStyle::Callout:
            f.setPointSizeF(size * 0.95);
            break;
        case TextStyle::Caption:
            f.setPointSizeF(size * 0.85);
            break;
    }
    return f;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

namespace {
const char kSecondaryProperty[] = "velmoraSecondaryText";
}

void markSecondary(QWidget* widget) {
    widget->setProperty(kSecondaryProperty, true);
    setTextColor(widget, secondaryColor(widget->parentWidget() ? widget->parentWidget()->palette()
                                                               : widget->palette()));
}

void refreshSecondaryText(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->property(kSecondaryProperty).toBool())
            setTextColor(w, secondaryColor(root->palette()));
    }
}

void styleLabel(QLabel* label, TextStyle style, bool secondary) {
    label->setFont(styledFont(style, label->font()));
    if (secondary)
        markSecondary(label);
}

namespace {

// A disc of `color` with the tick cut out of it, so it shows whatever is behind the icon.
void paintCheckmark(QPainter& p, const QColor& color, double s, double w, const QRectF& box) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(box);
    QPainterPath tick;
    tick.moveTo(s * 0.3, s * 0.52);
    tick.lineTo(s * 0.44, s * 0.66);
    tick.lineTo(s * 0.71, s * 0.36);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(QPen(Qt::black, w * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

void paintQuestion(QPainter& p, const QColor& color, double s, double w, const QRectF& box) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(box);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    QPainterPath q;
    q.moveTo(s * 0.38, s * 0.38);
    q.cubicTo(s * 0.38, s * 0.22, s * 0.64, s * 0.22, s * 0.63, s * 0.38);
    q.cubicTo(s * 0.62, s * 0.48, s * 0.5, s * 0.48, s * 0.5, s * 0.58);
    p.setPen(QPen(Qt::black, w * 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(q);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(s * 0.5, s * 0.71), w * 0.9, w * 0.9);
}

void paintTimer(QPainter& p, const QPen& pen, double s) {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF face(s * 0.16, s * 0.22, s * 0.68, s * 0.68);
    p.drawEllipse(face);
    p.drawLine(QPointF(s * 0.42, s * 0.1), QPointF(s * 0.58, s * 0.1));
    p.drawLine(face.center(), QPointF(face.center().x(), face.top() + s * 0.14));
    p.drawLine(face.center(), QPointF(face.center().x() + s * 0.14, face.center().y()));
}

void paintPhoto(QPainter& p, const QPen& pen, const QColor& color, double s, double w) {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF frame(s * 0.1, s * 0.2, s * 0.8, s * 0.6);
    p.drawRoundedRect(frame, s * 0.08, s * 0.08);
    QPainterPath hills;
    hills.moveTo(frame.left() + w, frame.bottom() - s * 0.08);
    hills.lineTo(s * 0.38, s * 0.5);
    hills.lineTo(s * 0.56, s * 0.66);
    hills.lineTo(s * 0.68, s * 0.56);
    hills.lineTo(frame.right() - w, frame.bottom() - s * 0.1);
    p.drawPath(hills);
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(s * 0.68, s * 0.36), s * 0.06, s * 0.06);
}

void paintSymbol(QPainter& p, Symbol which, const QColor& color, double s) {
    p.setRenderHint(QPainter::Antialiasing);
    const double w = std::max(1.0, s / 12.0);
    QPen pen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QRectF box(s * 0.1, s * 0.1, s * 0.8, s * 0.8);
    switch (which) {
        case Symbol::CircleOutline:
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(box.adjusted(w / 2, w / 2, -w / 2, -w / 2));
            break;
        case Symbol::CheckmarkFill:
            paintCheckmark(p, color, s, w, box);
            break;
        case Symbol::XMark:
            p.setPen(pen);
            p.drawLine(QPointF(s * 0.28, s * 0.28), QPointF(s * 0.72, s * 0.72));
            p.drawLine(QPointF(s * 0.72, s * 0.28), QPointF(s * 0.28, s * 0.72));
            break;
        case Symbol::QuestionFill:
            paintQuestion(p, color, s, w, box);
            break;
        case Symbol::Timer:
            paintTimer(p, pen, s);
            break;
        case Symbol::Photo:
            paintPhoto(p, pen, color, s, w);
            break;
    }
}

QString themeName(Symbol which) {
    switch (which) {
        case Symbol::Photo:
            return QStringLiteral("image-x-generic");
        case Symbol::Timer:
            return QStringLiteral("chronometer");
        default:
            return {};
    }
}

}  // namespace

QIcon drawnSymbol(Symbol which, const QColor& color) {
    QIcon icon;
    for (int size : {12, 16, 20, 24, 32, 48}) {
        for (double ratio : {1.0, 2.0}) {
            QPixmap pixmap(int(size * ratio), int(size * ratio));
            pixmap.setDevicePixelRatio(ratio);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            paintSymbol(p, which, color, size);
            p.end();
            icon.addPixmap(pixmap);
        }
    }
    return icon;
}

QIcon symbol(Symbol which, const QColor& color) {
    // Only neutral pictograms come from the theme: marks whose colour or opacity carries meaning
    // (orange check marks and requests, the fading delete mark) are always drawn, and Qt does
    // not recolour a theme's monochrome "-symbolic" icons for a dark palette.
    const QString name = themeName(which);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return drawnSymbol(which, color);
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.15f);
    QColor back = p.color(QPalette::Window);
    const double a = c.alphaF();
    p.setColor(QPalette::Window, QColor::fromRgbF(float(c.redF() * a + back.redF() * (1 - a)),
                                                  float(c.greenF() * a + back.greenF() * (1 - a)),
                                                  float(c.blueF() * a + back.blueF() * (1 - a))));
    line->setPalette(p);
    return line;
}

}  // namespace velmora::ui

#include <QEvent>
#include <QPushButton>
#include <QToolButton>

namespace velmora::ui {

namespace {

class SmallButton final : public QPushButton {
  public:
    SmallButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}
    QSize sizeHint() const override {
        // The style's minimum push-button width makes short titles ("Quit", "Deny") look
        // like wide form buttons; a small control is as wide as its title.
        const QSize base = QPushButton::sizeHint();
        const QFontMetrics metrics(font());
        const int width =
            metrics.horizontalAdvance(text()) + 20 + (icon().isNull() ? 0 : iconSize().width() + 4);
        return {std::min(base.width(), std::max(width, 44)), base.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

class WrappedLabel final : public QLabel {
  public:
    WrappedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }
    QSize sizeHint() const override {
        QSize s = QLabel::sizeHint();
        if (width() > 0)
            s.setHeight(heightForWidth(width()));
        return s;
    }
    QSize minimumSizeHint() const override {
        QSize s = QLabel::minimumSizeHint();
        if (width() > 0)
            s.setHeight(heightForWidth(width()));
        return s;
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const int h = heightForWidth(width());
        if (h != m_lastHeight) {
            m_lastHeight = h;
            updateGeometry();
        }
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            updateGeometry();
    }

  private:
    int m_lastHeight = -1;
};

}  // namespace

QLabel* wrappedLabel(const QString& text, QWidget* parent) {
    return new WrappedLabel(text, parent);
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* b = new SmallButton(text, parent);
    b->setFont(styledFont(TextStyle::Caption, b->font()));
    b->setAutoDefault(false);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

QToolButton* iconButton(const QString& help, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setIconSize(QSize(16, 16));
    b->setCursor(Qt::PointingHandCursor);
    // No frame, but a visible one while the keyboard focus is on it (same size either way).
    b->setStyleSheet(QStringLiteral(
        "QToolButton { border: none; padding: 1px; }"
        "QToolButton:focus { border: 1px dotted palette(highlight); border-radius: 3px;"
        " padding: 0px; }"));
    return b;
}

void paintRowBackground(QWidget* row, const QColor& fill, double radius) {
    if (fill.alpha() == 0)
        return;
    QPainter p(row);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(row->rect()), radius, radius);
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(float(opacity));
    return color;
}

}  // namespace velmora::ui
