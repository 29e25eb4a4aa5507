#pragma once
// The gallery renders every screen and view to PNG files, in light and dark appearance.
// Each source file in this folder registers its pages with GALLERY_PAGE.
#include <QImage>
#include <QString>
#include <functional>

class QWidget;

namespace gallery {

enum class Appearance { light, dark };

using RenderFn = std::function<void(Appearance)>;
int registerPage(const char* name, RenderFn render);

// Lays out and renders w at its current size (device pixel ratio 1) to
// <out>/<name>-<light|dark>.png.
void saveWidget(QWidget* w, const QString& name, Appearance a);
void saveImage(const QImage& image, const QString& name, Appearance a);
// Runs the event loop for ms milliseconds (lets animations and queued work advance).
void advance(int ms);

} // namespace gallery

#define GALLERY_PAGE(id)                                                                       \
    static void gallery_page_##id(gallery::Appearance);                                        \
    [[maybe_unused]] static const int gallery_reg_##id =                                       \
        gallery::registerPage(#id, gallery_page_##id);                                         \
    static void gallery_page_##id(gallery::Appearance appearance)
