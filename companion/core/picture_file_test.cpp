/*
 * Writes small files into a temporary folder and checks what loadPictureFile makes of each, then
 * checks the list from pictureFilePatterns. The first test prepares its files, loads the good
 * picture, and runs a table of bad paths against the error expected for each. The second test
 * needs no files and looks only at which patterns are present, absent or repeated.
 */
#include "companion/core/picture_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace velmora {
namespace {

// The one check every picture file passes, whoever names it: what is no regular file, too large
// or unreadable is never handed to the decoder, and what the decoder refuses is told apart.
TEST(PictureFile, ReadsRegularPictureFilesAndSaysWhyOthersFail) {
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("a.png"));
    {
        // A 1 x 1 PNG.
        QFile f(png);
        // The inner block matters: f is flushed and closed when it ends, so the later copy and
        // load see the complete file.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                                   "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="));
    }
    const QString text = dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("just words\n");
    }
    const QString pdf = dir.filePath(QStringLiteral("page.pdf"));
    {
        // A one-page PDF, which libvips could render.
        QFile f(pdf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            "%PDF-1.4\n"
            "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
            "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
            "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 320 160]>> endobj\n"
            "trailer <</Root 1 0 R>>\n%%EOF\n");
    }
    const QString big = dir.filePath(QStringLiteral("big.png"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte past the bound, 67108865 bytes, set by resizing instead of writing that much
        // data. Expecting Unreadable rather than NotAPicture shows that the size, not the content,
        // turned it away.
        ASSERT_TRUE(f.resize(kMaxPictureFileBytes + 1));
    }
    const QString locked = dir.filePath(QStringLiteral("locked.png"));
    ASSERT_TRUE(QFile::copy(png, locked));
    // An empty permission set takes away all access, so this has to follow the copy.
    QFile::setPermissions(locked, QFileDevice::Permissions());

    const auto ok = loadPictureFile(png, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 1);
    EXPECT_FALSE(ok->fill);

    struct Case {
        const char* name;
        QString path;
        PictureFileError error;
    };
    const Case cases[] = {
        {"missing", dir.filePath(QStringLiteral("none.png")), PictureFileError::Unreadable},
        {"a folder", dir.path(), PictureFileError::Unreadable},
        {"a device", QStringLiteral("/dev/zero"), PictureFileError::Unreadable},
        {"over the size bound", big, PictureFileError::Unreadable},
        {"text", text, PictureFileError::NotAPicture},
        {"a document", pdf, PictureFileError::NotAPicture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = loadPictureFile(c.path, true);
        // Stops here on an unexpected success, since error() has a meaning only for a failed
        // result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // Root reads a file without permissions; everyone else may not.
    if (!QFile(locked).open(QIODevice::ReadOnly)) {
        EXPECT_EQ(loadPictureFile(locked, true).error(), PictureFileError::Unreadable);
    }
}

TEST(PictureFile, PatternsNameWhatTheDecoderReads) {
    const QStringList patterns = pictureFilePatterns();
    for (const char* p : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.heic", "*.tif"})
        EXPECT_TRUE(patterns.contains(QLatin1String(p))) << p;
    for (const char* p : {"*.pdf", "*.svg", "*.fits"})
        EXPECT_FALSE(patterns.contains(QLatin1String(p))) << p;
    // removeDuplicates edits the list in place and returns how many entries it dropped, hence the
    // copy; 0 means no pattern is listed twice.
    QStringList once = patterns;
    EXPECT_EQ(once.removeDuplicates(), 0);
}

}  // namespace
}  // namespace velmora
