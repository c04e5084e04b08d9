#pragma once
// The "Check for Updates…" window: asks the Updater to check, shows that it is checking, then
// the result in words; for a newer version also its release notes (as plain text) and a button
// that opens the download page in the browser. Nothing is downloaded by Velmora itself.
// Borrows the Updater, which must outlive the dialog. Thread: main (GUI) only.
// Failure: a failed check is shown as its sentence; opening the page reports nothing more than
// the desktop does.

#include <QDialog>
#include <QUrl>

#include "companion/desktop/updater.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace velmora {

class UpdateDialog final : public QDialog {
    Q_OBJECT
  public:
    explicit UpdateDialog(Updater& updater, QWidget* parent = nullptr);

    // Shows the dialog, brings it to the front and starts a check.
    void checkNow();
    // Shows the dialog with a newer version already found (the answer to a reminder), without
    // checking again.
    void showUpdate(const UpdateInfo& update);

    // For tests: what the dialog shows.
    QString statusText() const;
    QString notesText() const;
    bool isDownloadButtonShown() const;
    bool isBusy() const;
    QPushButton* downloadButton() const { return m_download; }

  private:
    void showChecking();
    void showResult(const UpdateCheckResult& result);

    Updater& m_updater;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPlainTextEdit* m_notes = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_close = nullptr;
    QUrl m_downloadPage;
};

}  // namespace velmora
