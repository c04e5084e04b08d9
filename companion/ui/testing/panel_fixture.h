#pragma once
// The panel for its tests: a real companion in a temporary folder (CompanionFixture), the panel
// shown, and its parts found by object name.
// Thread: main (GUI) only.

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <memory>

#include "companion/ui/companion_panel.h"
#include "companion/ui/picture_loader.h"
#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/wallpaper_preview.h"

namespace velmora::ui::testing {

struct PanelFixture {
    CompanionFixture f;
    std::unique_ptr<CompanionPanel> menu;

    explicit PanelFixture(PanelOptions options = {}, std::vector<KnownDevice> remembered = {})
        : f(remembered) {
        menu = std::make_unique<CompanionPanel>(f.sources(), std::move(options));
        menu->show();
    }
    Companion& c() { return *f; }
    bool shown(QWidget* w) const { return w->isVisibleTo(menu.get()); }
    void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    void dropFile(const QString& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QWidget* preview = part<WallpaperPreview>("preview");
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(preview, &enter);
        EXPECT_TRUE(part<WallpaperPreview>("preview")->dropTargeted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(preview, &drop);
        EXPECT_FALSE(part<WallpaperPreview>("preview")->dropTargeted());
    }
    void waitForPicture() {
        ASSERT_TRUE(spinUntil([&] { return !menu->findChild<PictureLoader*>()->busy(); }));
    }
    // The one widget of the panel with this object name.
    template <class T>
    T* part(const char* name) const {
        return velmora::ui::testing::part<T>(menu.get(), name);
    }
    // The rows in the container with this object name, in the order shown.
    template <class Row>
    std::vector<Row*> rows(const char* container) const {
        return velmora::ui::testing::rowsIn<Row>(menu.get(), container);
    }
};

}  // namespace velmora::ui::testing
