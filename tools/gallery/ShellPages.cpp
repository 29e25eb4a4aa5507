// Pages of the shell: offline screen, toasts, back button.
#include "Gallery.h"

#include "services/ToastManager.h"
#include "ui/GlassBackButton.h"
#include "ui/OfflineView.h"
#include "ui/PlaceholderView.h"
#include "ui/ToastOverlay.h"
#include "ui/UpdateWindow.h"

#include <QHBoxLayout>
#include <QPainter>

namespace {

// A panel-sized page with a toast shown over it, after its entrance animation.
void toastPage(const QString& name, const QString& message, const QString& icon,
               gallery::Appearance appearance)
{
    ToastManager manager;
    PlaceholderView page(QStringLiteral("person.2"), QStringLiteral("Friends"),
                         QStringLiteral("Your friends will appear here."));
    // The overlay is declared after the page and manager it is given, so it is destroyed before
    // either of them.
    ToastOverlay overlay(&page, &manager);
    manager.show(message, icon, 60);
    gallery::advance(700);
    gallery::saveWidget(&page, name, appearance);
}

} // namespace

GALLERY_PAGE(update_window)
{
    UpdateWindow window;
    window.setMessage(QStringLiteral("No update feed is configured"));
    // This resizes the window to fit its contents after the message is set, so the saved image
    // includes the full text.
    window.adjustSize();
    gallery::saveWidget(&window, "update-window", appearance);
}

GALLERY_PAGE(offline)
{
    OfflineView view;
    gallery::saveWidget(&view, "offline", appearance);
}

GALLERY_PAGE(toast_success)
{
    toastPage("toast-success", "Pinged!", "checkmark.circle.fill", appearance);
}

GALLERY_PAGE(toast_failure)
{
    toastPage("toast-failure", "Failed to send", "exclamationmark.triangle.fill", appearance);
}

GALLERY_PAGE(toast_plain)
{
    ToastManager manager;
    PlaceholderView page(QStringLiteral("person.2"), QStringLiteral("Friends"),
                         QStringLiteral("Your friends will appear here."));
    ToastOverlay overlay(&page, &manager);
    // This repeats toastPage by hand because toastPage needs a QString icon and cannot pass
    // std::nullopt.
    manager.show("A notice without a symbol", std::nullopt, 60);
    gallery::advance(700);
    gallery::saveWidget(&page, "toast-plain", appearance);
}

GALLERY_PAGE(back_button)
{
    // The button on the panel background, with room around it, as in a screen header.
    OfflineView background;
    background.setFixedSize(96, 56);
    // This hides the view's own child widgets so only its background shows. qobject_cast skips
    // children that are not widgets, such as layouts.
    for (QObject* c : background.children())
        if (auto* w = qobject_cast<QWidget*>(c))
            w->hide();
    // The button is created after the hiding loop, so it stays visible even though it is a child
    // of the background.
    GlassBackButton button({}, &background);
    button.move(12, 12);
    gallery::saveWidget(&background, "back-button", appearance);
}
