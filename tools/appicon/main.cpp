// appicon <svg> <out-dir> <size>...: renders the application icon to <out-dir>/brelvo-<size>.png.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>

// The exit code is 2 for usage errors or a bad size and 1 for read or write failures. Files for
// sizes before a failing one are already written.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: appicon <svg> <out-dir> <size>...\n");
        return 2;
    }
    // Setting this before QGuiApplication is built lets Qt start without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "appicon: cannot read %s\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // atoi returns 0 for non-numeric text, so such arguments fall into the rejected range.
        // Only sizes from 1 to 1024 are accepted.
        if (size <= 0 || size > 1024) {
            std::fprintf(stderr, "appicon: bad size %s\n", argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // The transparent fill keeps uncovered areas clear, because QImage memory starts
        // uninitialised.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without a target rectangle, the SVG is scaled to the whole image.
        svg.render(&painter);
        painter.end();
        const QString out = QString::fromLocal8Bit(argv[2]) + QStringLiteral("/brelvo-%1.png").arg(size);
        if (!image.save(out, "PNG")) {
            std::fprintf(stderr, "appicon: cannot write %s\n", qPrintable(out));
            return 1;
        }
    }
    return 0;
}
