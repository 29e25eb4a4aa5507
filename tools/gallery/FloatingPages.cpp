// Pages of the floating friends panel: with no friends (the placeholder), with a friend
// shown by the first letter, with a loaded avatar, and its flashing branch.
#include "Gallery.h"
#include "GalleryAccounts.h"

#include "cloud/FloatingPanelModel.h"
#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "ui/FlashingView.h"
#include "ui/FloatingView.h"

#include <QLinearGradient>
#include <QPainter>

namespace {

Friend friendNamed(const QString& name, const std::optional<QString>& avatar = std::nullopt)
{
    Friend f;
    f.id = "id-" + name;
    f.userId = "u-" + name;
    f.name = name;
    f.avatarURL = avatar;
    return f;
}

// A panel over a scratch cloud with nobody signed in.
struct Panel {
    Panel()
        : model(new FriendsViewModel(accounts.store.get(), accounts.auth.get()), new MessagesViewModel,
                accounts.auth.get())
        , view(&model)
    {
        model.friendsVM()->setParent(&model);
        model.messagesVM()->setParent(&model);
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.show();
        gallery::advance(50);
    }
    gallery::Accounts accounts;
    FloatingPanelModel model;
    FloatingView view;
};

} // namespace

GALLERY_PAGE(floating_empty)
{
    Panel panel;
    gallery::saveWidget(&panel.view, "floating-empty", appearance);
}

GALLERY_PAGE(floating_letter)
{
    Panel panel;
    panel.view.mainView()->setFriends({friendNamed("maya"), friendNamed("Noor")});
    gallery::saveWidget(&panel.view, "floating-letter", appearance);
}

GALLERY_PAGE(floating_avatar)
{
    Panel panel;
    const QString address = "https://example.invalid/sun.png";
    panel.view.mainView()->setFriends({friendNamed("Sun", address)});
    // A picture of our own: a sun over a hill.
    QImage picture(160, 120, QImage::Format_RGB32);
    QPainter p(&picture);
    QLinearGradient sky(0, 0, 0, 120);
    sky.setColorAt(0, QColor(120, 180, 240));
    sky.setColorAt(1, QColor(250, 220, 170));
    p.fillRect(picture.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 200, 40));
    p.drawEllipse(QPointF(80, 50), 22, 22);
    p.setBrush(QColor(70, 140, 70));
    p.drawEllipse(QRectF(-40, 80, 240, 120));
    p.end();
    panel.view.mainView()->setAvatarImage(address, picture);
    gallery::saveWidget(&panel.view, "floating-avatar", appearance);
}

GALLERY_PAGE(floating_flashing)
{
    Panel panel;
    panel.view.setFlashing(true);
    panel.view.flashingView()->setAnimationTime(1.0);
    gallery::advance(50);
    gallery::saveWidget(&panel.view, "floating-flashing", appearance);
}
