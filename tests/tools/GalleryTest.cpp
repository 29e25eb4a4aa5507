// Runs the gallery on its effect pages: each picture, light and dark, shows the effect's
// particles over the veiled backdrop (which alone stays dark everywhere).
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Pixels brighter than anything the veiled backdrop has.
int brightPixels(const QImage& image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::max({c.red(), c.green(), c.blue()}) > 90 ? 1 : 0;
        }
    return n;
}

TEST(Gallery, EffectPagesShowTheEffectMidWay)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QStringList pages{"effect_fireflies", "effect_fireworks", "effect_rain", "effect_snow"};
    QProcess gallery;
    gallery.setProcessChannelMode(QProcess::ForwardedChannels);
    gallery.start(GALLERY_PROGRAM, QStringList{out.path()} + pages);
    ASSERT_TRUE(gallery.waitForFinished(150000));
    ASSERT_EQ(gallery.exitCode(), 0);
    for (const QString& page : pages) {
        for (const char* look : {"light", "dark"}) {
            const QString file = out.path() + "/" + page + "-" + look + ".png";
            const QImage image(file);
            ASSERT_FALSE(image.isNull()) << file.toStdString();
            EXPECT_GT(brightPixels(image), 300) << file.toStdString();
        }
    }
}

} // namespace
