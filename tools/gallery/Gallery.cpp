/*
 * Keeps a name-ordered registry of page functions, filled by the static initializers that
 * GALLERY_PAGE expands to. main runs each selected page twice, light then dark, switching the
 * app's appearance before each call. Pages write PNGs through saveImage or saveWidget, which build
 * the path from the output directory and an appearance suffix. advance pumps the event loop for a
 * fixed time so animations and queued work move on.
 */
#include "Gallery.h"

#include "ui/Appearance.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLayout>
#include <QWidget>
#include <cstdio>
#include <map>
#include <string>

namespace gallery {

namespace {
std::map<std::string, RenderFn>& pages()
{
    // A function-local static is ready on first use, so registrations made from other files'
    // static initializers work whatever their order.
    static std::map<std::string, RenderFn> p;
    return p;
}
QString& outDir()
{
    static QString d;
    return d;
}
QString fileName(const QString& name, Appearance a)
{
    return QDir(outDir()).filePath(name + (a == Appearance::dark ? "-dark.png" : "-light.png"));
}
} // namespace

int registerPage(const char* name, RenderFn render)
{
    // Registering a name twice keeps the later function. The returned count serves only to
    // initialize the registration constant.
    pages()[name] = std::move(render);
    return int(pages().size());
}

void saveImage(const QImage& image, const QString& name, Appearance a)
{
    const QString path = fileName(name, a);
    if (!image.save(path))
        std::fprintf(stderr, "gallery: could not write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

void saveWidget(QWidget* w, const QString& name, Appearance a)
{
    w->ensurePolished();
    if (w->layout())
        w->layout()->activate();
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    saveImage(image, name, a);
}

void advance(int ms)
{
    QDeadlineTimer deadline(ms);
    // Processes events in slices of at most 5 ms until the deadline. The call always takes about
    // ms milliseconds, even when nothing is pending.
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace gallery

int main(int argc, char** argv)
{
    // Uses the offscreen platform unless the environment already names one, so no display is
    // needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // The first argument is the output directory, defaulting to gallery-out. Any further arguments
    // restrict the run to those page names, and with none every page runs.
    gallery::outDir() = args.value(0, QStringLiteral("gallery-out"));
    const QStringList only = args.mid(1);
    QDir().mkpath(gallery::outDir());
    for (const auto& [name, render] : gallery::pages()) {
        if (!only.isEmpty() && !only.contains(QString::fromStdString(name)))
            continue;
        for (auto a : {gallery::Appearance::light, gallery::Appearance::dark}) {
            appearance::setDark(a == gallery::Appearance::dark);
            render(a);
        }
    }
    return 0;
}
