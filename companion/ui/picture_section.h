#pragma once
// The panel's picture: the dot preview of the companion's picture (also the drop target for
// files), "Choose Picture…" or "Change…", "Clear" while there is a picture, the "Fill" / "Fit"
// switch, and below the buttons "Shown in dots on the display", "Converting…" or the last error.
// A chosen or dropped file is read and converted off the main thread (PictureLoader) and then
// shown with fill, as Companion::showPicture does.
// Owns: the picture loader and the last picture error.
// Borrowed: the deck must outlive the section.
// Thread: main (GUI) only.
// Failure: an unreadable or non-picture file shows "That file isn't a picture" (while there is
// no picture); a second file while one converts is refused.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class PictureLoader;
class SegmentedControl;
class WallpaperPreview;

class PictureSection final : public QWidget {
    Q_OBJECT

  public:
    // `choose` asks for a file path (empty: cancelled); empty: the desktop's file dialog.
    PictureSection(PanelSources::Deck& deck, std::function<QString(QWidget*)> choose,
                   QWidget* parent = nullptr);

    // Reads, converts and shows a picture file; false (nothing started) while another converts.
    bool openPicture(const QString& path);
    void refresh();

  Q_SIGNALS:
    // Around the picture chooser, so that a popup host can step aside for the dialog.
    void dialogOpening();
    void dialogClosed();

  private:
    void buildButtons(QWidget* column);
    void choosePicture();
    QString askForPicture();
    void pictureLoaded(const std::optional<WallpaperImage>& picture);

    PanelSources::Deck& m_deck;
    std::function<QString(QWidget*)> m_choose;
    PictureLoader* m_loader;
    std::optional<QString> m_error;
    WallpaperPreview* m_preview = nullptr;
    QPushButton* m_chooseButton = nullptr;
    QPushButton* m_clear = nullptr;
    QLabel* m_hint = nullptr;
    SegmentedControl* m_fill = nullptr;
};

}  // namespace velmora::ui
