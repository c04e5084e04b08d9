#include "companion/ui/device_request_row.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

DeviceRequestRow::DeviceRequestRow(PanelSources::Devices& devices, QWidget* parent)
    : QWidget(parent), m_devices(devices) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    m_icon = new QLabel(this);
    m_icon->setPixmap(drawnSymbol(Symbol::QuestionFill, orange()).pixmap(QSize(16, 16)));
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The code on a line of its own, so that a long name never cuts it off.
    m_code = new QLabel(this);
    m_code->setObjectName(QStringLiteral("requestCode"));
    m_code->setTextFormat(Qt::PlainText);
    styleLabel(m_code, TextStyle::Caption, true);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    column->addWidget(m_text);
    column->addWidget(m_code);
    m_deny = smallButton(QStringLiteral("Deny"), this);
    m_allow = smallButton(QStringLiteral("Allow"), this);
    m_allow->setDefault(false);
    // Prominent: filled orange with white text, in every palette.
    m_allow->setStyleSheet(
        QStringLiteral("QPushButton { background: rgb(255,149,0); color: white; border: none;"
                       " border-radius: 4px; padding: 3px 10px; font-weight: 600; }"
                       "QPushButton:hover { background: rgb(255,165,40); }"
                       "QPushButton:pressed { background: rgb(230,130,0); }"));
    layout->addWidget(m_icon);
    layout->addLayout(column, 1);
    layout->addWidget(m_deny);
    layout->addWidget(m_allow);
    // A decision that could not be saved changes nothing; the panel's footer says why.
    connect(m_deny, &QPushButton::clicked, this, [this] {
        (void)m_devices.denyRequest(QString::fromStdString(m_request.id),
                                    QString::fromStdString(m_request.verificationCode));
    });
    connect(m_allow, &QPushButton::clicked, this, [this] {
        (void)m_devices.allowRequest(QString::fromStdString(m_request.id),
                                     QString::fromStdString(m_request.verificationCode));
    });
}

void DeviceRequestRow::setRequest(const KnownDevice& request) {
    m_request = request;
    const QString name = QString::fromStdString(request.name);
    m_text->setText(QStringLiteral("Allow \u201C") + name + QStringLiteral("\u201D?"));
    // The code the display shows too, so the person can tell it is the one in front of them.
    // Without one there is nothing to compare, and allowing is not offered.
    const QString code = QString::fromStdString(request.verificationCode);
    const QString codeText =
        request.needsUpdate
            ? QStringLiteral("Update this display: it cannot show a code to compare")
            : (code.isEmpty() ? QStringLiteral("Waiting for the display's code")
                              : QStringLiteral("Code ") + code);
    m_code->setText(codeText);
    m_code->setVisible(true);
    m_allow->setEnabled(!code.isEmpty() && !request.needsUpdate);
    // Another certificate already claims this id: the person must tell them apart by the code.
    const QString second =
        request.secondClaim ? QStringLiteral("second claim to this id") : QString();
    if (!second.isEmpty())
        m_code->setText(m_code->text() + QStringLiteral("  (") + second + QLatin1Char(')'));
    m_text->setToolTip(second.isEmpty()
                           ? QString()
                           : QStringLiteral("Another certificate already asked with the id ") +
                                 QString::fromStdString(request.id) +
                                 QStringLiteral(". Allow only the request whose code your "
                                                "display shows."));
    setAccessibleName(
        name + QStringLiteral(" wants to connect") +
        (code.isEmpty() ? QStringLiteral(", ") + codeText : QStringLiteral(", code ") + code) +
        (second.isEmpty() ? QString() : QStringLiteral(", ") + second));
}

void DeviceRequestRow::paintEvent(QPaintEvent*) {
    paintRowBackground(this, withOpacity(orange(), 0.12), 8);
}

}  // namespace velmora::ui
