// The preview drawn into an image and read back at dot centres: a 406 x 166 frame gives a
// 400 x 160 surface, so every cell is 10 pixels and dot (c, r) has its centre at
// (8 + 10c, 8 + 10r).
#include "companion/ui/wallpaper_preview.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPalette>

namespace velmora::ui {
namespace {

constexpr int kFrameW = 406, kFrameH = 166;

QPalette testPalette() {
    QPalette p;
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Highlight, QColor(0, 120, 255));
    return p;
}

QImage render(const std::optional<WallpaperImage>& image, bool dropTargeted = false) {
    QImage out(kFrameW, kFrameH, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter p(&out);
    WallpaperPreview::paint(p, QRectF(0, 0, kFrameW, kFrameH), image, dropTargeted, testPalette());
    return out;
}

QColor dot(const QImage& image, int column, int row) {
    return image.pixelColor(8 + 10 * column, 8 + 10 * row);
}

// width x height, left half `left`, right half `right`.
WallpaperImage halves(int width, int height, RGB8 left, RGB8 right, bool fill) {
    WallpaperImage w;
    w.id = Uuid::random();
    w.width = width;
    w.height = height;
    w.fill = fill;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGB8 c = x < width / 2 ? left : right;
            w.rgb.insert(w.rgb.end(), {c.r, c.g, c.b});
        }
    return w;
}

const QColor kEmptyDot(31, 31, 31);    // white level 0.12
const QColor kBackground(15, 15, 15);  // white level 0.06

TEST(WallpaperPreview, DrawsEachDotInItsSampledColour) {
    const QImage image = render(halves(160, 64, {200, 10, 10}, {10, 10, 200}, true));
    EXPECT_EQ(dot(image, 0, 0), QColor(200, 10, 10));
    EXPECT_EQ(dot(image, 19, 15), QColor(200, 10, 10));
    EXPECT_EQ(dot(image, 20, 0), QColor(10, 10, 200));
    EXPECT_EQ(dot(image, 39, 15), QColor(10, 10, 200));
    // Between dots (the 0.13-cell inset) the background shows through.
    EXPECT_EQ(image.pixelColor(3 + 10, 3 + 10 * 5), kBackground);
}

TEST(WallpaperPreview, FitLeavesGreyDotsInTheBars) {
    // 160 x 90 in fit: columns 0 to 4 and 35 to 39 lie outside the picture.
    const QImage image = render(halves(160, 90, {240, 120, 0}, {240, 120, 0}, false));
    for (int row : {0, 7, 15}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(dot(image, 4, row), kEmptyDot);
        EXPECT_EQ(dot(image, 35, row), kEmptyDot);
        EXPECT_EQ(dot(image, 5, row), QColor(240, 120, 0));
        EXPECT_EQ(dot(image, 34, row), QColor(240, 120, 0));
    }
}

TEST(WallpaperPreview, AShortRecordShowsOnlyGreyDots) {
    WallpaperImage shortRecord = halves(160, 64, {255, 255, 255}, {255, 255, 255}, true);
    shortRecord.rgb.pop_back();
    const QImage image = render(shortRecord);
    for (int k = 0; k < 640; ++k)
        ASSERT_EQ(dot(image, k % 40, k / 40), kEmptyDot) << k;
}

TEST(WallpaperPreview, WithoutAPictureShowsThePlaceholderOnTheBackground) {
    const QImage image = render(std::nullopt);
    // No dots: the grid positions away from the centred symbol are plain background.
    EXPECT_EQ(dot(image, 0, 0), kBackground);
    EXPECT_EQ(dot(image, 39, 15), kBackground);
    // The symbol itself is drawn in the middle.
    bool symbolDrawn = false;
    for (int x = kFrameW / 2 - 10; x < kFrameW / 2 + 10; ++x)
        for (int y = kFrameH / 2 - 10; y < kFrameH / 2 + 10; ++y)
            symbolDrawn |= image.pixelColor(x, y) != kBackground;
    EXPECT_TRUE(symbolDrawn);
}

TEST(WallpaperPreview, BorderLightsUpInTheAccentWhileAFileHovers) {
    const QImage plain = render(std::nullopt, false);
    const QImage targeted = render(std::nullopt, true);
    // The middle of the left edge: inside the 2-point accent stroke, outside nothing else.
    const QColor accent = targeted.pixelColor(1, kFrameH / 2);
    EXPECT_EQ(accent.rgb(), QColor(0, 120, 255).rgb());
    const QColor quiet = plain.pixelColor(0, kFrameH / 2);
    EXPECT_NE(quiet.rgb(), QColor(0, 120, 255).rgb());
    EXPECT_EQ(plain.pixelColor(1, kFrameH / 2), kBackground);  // a 1-point line only
}

TEST(WallpaperPreview, GridIsAsLargeAsFitsAndCentred) {
    const auto g = WallpaperPreview::grid(QSizeF(114, 42));
    EXPECT_DOUBLE_EQ(g.cell, 2.625);
    EXPECT_DOUBLE_EQ(g.origin.x(), 4.5);
    EXPECT_DOUBLE_EQ(g.origin.y(), 0);
}

}  // namespace
}  // namespace velmora::ui
