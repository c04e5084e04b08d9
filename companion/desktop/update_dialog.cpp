#include "companion/desktop/update_dialog.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {

UpdateDialog::UpdateDialog(Updater& updater, QWidget* parent)
    : QDialog(parent), m_updater(updater) {
    setWindowTitle(QStringLiteral("Velmora Updates"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("velmora")));

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 0);  // busy: the check has no measurable progress
    m_progress->setTextVisible(false);
    m_notes = new QPlainTextEdit(this);
    m_notes->setReadOnly(true);
    m_notes->setMinimumHeight(120);
    m_download = new QPushButton(QStringLiteral("Open Download Page"), this);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_download);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_status);
    layout->addWidget(m_progress);
    layout->addWidget(m_notes);
    layout->addLayout(buttons);
    setMinimumWidth(360);

    connect(m_close, &QPushButton::clicked, this, &QDialog::close);
    connect(m_download, &QPushButton::clicked, this, [this] {
        if (m_downloadPage.isValid())
            QDesktopServices::openUrl(m_downloadPage);
    });
    connect(&m_updater, &Updater::checkStarted, this, &UpdateDialog::showChecking);
    connect(&m_updater, &Updater::checkFinished, this, &UpdateDialog::showResult);
    showChecking();
}

void UpdateDialog::checkNow() {
    show();
    raise();
    activateWindow();
    showChecking();
    m_updater.checkNow();
}

void UpdateDialog::showUpdate(const UpdateInfo& update) {
    UpdateCheckResult result;
    result.kind = UpdateCheckResult::Kind::UpdateAvailable;
    result.update = update;
    result.text = updateAvailableText(update.version, m_updater.currentVersion());
    showResult(result);
    show();
    raise();
    activateWindow();
}

void UpdateDialog::showChecking() {
    m_status->setText(updateCheckingText());
    m_progress->show();
    m_notes->hide();
    m_notes->clear();
    m_download->hide();
    m_downloadPage = QUrl();
}

void UpdateDialog::showResult(const UpdateCheckResult& result) {
    m_progress->hide();
    QString text = result.text;
    if (result.kind == UpdateCheckResult::Kind::UpdateAvailable && result.update &&
        result.update->releaseDate.isValid())
        text += QStringLiteral("\nReleased on %1.")
                    .arg(QLocale().toString(result.update->releaseDate, QLocale::LongFormat));
    m_status->setText(text);
    const bool newer = result.kind == UpdateCheckResult::Kind::UpdateAvailable && result.update;
    m_close->setDefault(!newer);
    if (newer) {
        m_downloadPage = result.update->downloadPage;
        m_notes->setPlainText(result.update->notes);
        m_notes->setVisible(!result.update->notes.isEmpty());
        m_download->show();
        m_download->setDefault(true);
    }
}

QString UpdateDialog::statusText() const {
    return m_status->text();
}

QString UpdateDialog::notesText() const {
    return m_notes->isHidden() ? QString() : m_notes->toPlainText();
}

bool UpdateDialog::isDownloadButtonShown() const {
    return !m_download->isHidden();
}

bool UpdateDialog::isBusy() const {
    return !m_progress->isHidden();
}

}  // namespace velmora
