#include "companion/ui/picture_section.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "companion/core/picture_file.h"
#include "companion/ui/picture_loader.h"
#include "companion/ui/section_parts.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/wallpaper_preview.h"

namespace velmora::ui {

PictureSection::PictureSection(PanelSources::Deck& deck, std::function<QString(QWidget*)> choose,
                               QWidget* parent)
    : QWidget(parent),
      m_deck(deck),
      m_choose(std::move(choose)),
      m_loader(new PictureLoader(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_preview = new WallpaperPreview(this);
    m_preview->setObjectName(QStringLiteral("preview"));
    m_preview->setToolTip(QStringLiteral("Drop an image here"));
    m_preview->setAccessibleName(QStringLiteral("Picture"));
    auto* column = new QWidget(this);
    buildButtons(column);
    row->addWidget(m_preview, 0, Qt::AlignVCenter);
    row->addWidget(column, 1);
    connect(m_preview, &WallpaperPreview::fileDropped, this, [this](const QString& path) {
        // A drop without a local file is refused and changes nothing.
        if (!path.isEmpty())
            openPicture(path);
    });
    connect(m_loader, &PictureLoader::busyChanged, this, &PictureSection::refresh);
    connect(m_loader, &PictureLoader::finished, this, &PictureSection::pictureLoaded);
}

void PictureSection::buildButtons(QWidget* column) {
    auto* box = sectionColumn(column, 6);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    m_chooseButton = smallButton(QStringLiteral("Choose Picture\u2026"), column);
    m_chooseButton->setObjectName(QStringLiteral("chooseButton"));
    m_clear = smallButton(QStringLiteral("Clear"), column);
    m_clear->setObjectName(QStringLiteral("clearPictureButton"));
    m_clear->setAccessibleName(QStringLiteral("Clear picture"));
    buttons->addWidget(m_chooseButton);
    buttons->addWidget(m_clear);
    buttons->addStretch(1);
    box->addLayout(buttons);
    m_hint = wrappedLabel(QString(), column);
    m_hint->setObjectName(QStringLiteral("pictureHint"));
    m_hint->setFont(styledFont(TextStyle::Caption, m_hint->font()));
    box->addWidget(m_hint);
    m_fill = new SegmentedControl({QStringLiteral("Fill"), QStringLiteral("Fit")}, column);
    m_fill->setObjectName(QStringLiteral("fillControl"));
    m_fill->setAccessibleName(QStringLiteral("Picture"));
    m_fill->setFixedWidth(110);
    m_fill->setSegmentFont(styledFont(TextStyle::Caption, m_fill->font()));
    box->addWidget(m_fill);
    connect(m_chooseButton, &QPushButton::clicked, this, &PictureSection::choosePicture);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_deck.clearWallpaper(); });
    connect(m_fill, &SegmentedControl::activated, this,
            [this](int index) { m_deck.setPictureFill(index == 0); });
}

void PictureSection::refresh() {
    const auto& wallpaper = m_deck.wallpaper();
    const bool busy = m_loader->busy();
    m_preview->setImage(wallpaper);
    m_chooseButton->setText(wallpaper ? QStringLiteral("Change\u2026")
                                      : QStringLiteral("Choose Picture\u2026"));
    m_chooseButton->setEnabled(!busy);
    m_clear->setVisible(wallpaper.has_value());
    m_clear->setEnabled(!busy);
    m_fill->setVisible(wallpaper.has_value() && !busy);
    if (wallpaper)
        m_fill->setCurrentIndex(wallpaper->fill ? 0 : 1);
    if (busy) {
        m_hint->setText(QStringLiteral("Converting\u2026"));
        setTextColor(m_hint, secondaryColor(palette()));
    } else if (!wallpaper && m_error) {
        m_hint->setText(*m_error);
        setTextColor(m_hint, QColor(220, 50, 47));
    } else {
        m_hint->setText(QStringLiteral("Shown in dots on the display"));
        setTextColor(m_hint, secondaryColor(palette()));
    }
    m_hint->setVisible(busy || !wallpaper);
}

bool PictureSection::openPicture(const QString& path) {
    return m_loader->start(path);
}

void PictureSection::pictureLoaded(const std::optional<WallpaperImage>& picture) {
    if (picture) {
        m_error.reset();
        m_deck.showPicture(*picture);
    } else {
        m_error = QStringLiteral("That file isn't a picture");
    }
    refresh();
}

void PictureSection::choosePicture() {
    if (m_loader->busy())
        return;
    Q_EMIT dialogOpening();
    const QString path = m_choose ? m_choose(this) : askForPicture();
    Q_EMIT dialogClosed();
    if (!path.isEmpty())
        openPicture(path);
}

QString PictureSection::askForPicture() {
    // The decoder says what it reads; Qt's own image plugins do not matter here.
    const QString patterns = pictureFilePatterns().join(QLatin1Char(' '));
    QWidget* parent = isVisible() ? window() : nullptr;
    return QFileDialog::getOpenFileName(
        parent, QStringLiteral("Choose a picture for the display"), QString(),
        QStringLiteral("Images (") + patterns + QStringLiteral(")"));
}

}  // namespace velmora::ui
