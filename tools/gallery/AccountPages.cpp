// Pages of the accounts: the sign-in screen (also mid-way through a carousel step and with
// its error alert), the provider's page of the embedded backend, and the profile set-up
// screen (empty, filled in, after a failed save, for a private-relay account).
#include "Gallery.h"
#include "GalleryAccounts.h"

#include "accounts/AccountsWiring.h"
#include "accounts/AuthViewModel.h"
#include "platform/auth/AuthService.h"
#include "platform/auth/ProviderPage.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "ui/CarouselTextView.h"
#include "ui/GLoginView.h"
#include "ui/ProfileSetupView.h"
#include "ui/ProviderPageDialog.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantAnimation>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

using gallery::Accounts;
using gallery::showScreen;

// A page that the person closes.
class ClosedPage : public ProviderPagePresenter {
public:
    // Returns a default ProviderPageResult at once without showing anything. signin_error installs
    // it as the shared presenter, so the sign-in started there gets this result back in place of a
    // real provider page.
    QCoro::Task<ProviderPageResult> present(QString) override { co_return ProviderPageResult{}; }
};

// A window with its own background.
void saveWindow(QWidget* w, const QString& name, gallery::Appearance appearance)
{
    // adjustSize runs before the image is allocated because the image takes w->size(). A dialog
    // that was never laid out would otherwise be captured at whatever size it had.
    w->adjustSize();
    w->ensurePolished();
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    // The Window colour is filled in first, so areas the window leaves unpainted come out opaque.
    // saveWidget, by contrast, starts from a transparent image.
    image.fill(w->palette().color(QPalette::Window));
    w->render(&image);
    gallery::saveImage(image, name, appearance);
}

// Signs the account in on a fresh Accounts and builds the profile view over its model. It applies
// the optional edit only after showScreen has let the view settle, then runs 100 ms of events
// before saving. Accounts is a local, so the scratch store and session are torn down when the page
// returns.
void profilePage(const char* name, const EmulatedAccount& account, gallery::Appearance appearance,
                 const std::function<void(ProfileSetupView&)>& edit = {})
{
    Accounts accounts;
    accounts.signIn(account);
    ProfileSetupView view(accounts.model());
    showScreen(&view);
    if (edit)
        edit(view);
    gallery::advance(100);
    gallery::saveWidget(&view, name, appearance);
}

} // namespace

GALLERY_PAGE(signin)
{
    Accounts accounts;
    GLoginView view(accounts.model());
    showScreen(&view);
    gallery::saveWidget(&view, "signin", appearance);
}

GALLERY_PAGE(signin_carousel)
{
    Accounts accounts;
    GLoginView view(accounts.model());
    showScreen(&view);
    // Half-way from the first line to the second.
    view.carousel()->advance();
    // The transition clock is paused first so that setCurrentTime holds it at exactly half of
    // kTransitionMs. A running animation would move on before the widget is rendered.
    view.carousel()->transition()->pause();
    view.carousel()->transition()->setCurrentTime(CarouselTextView::kTransitionMs / 2);
    gallery::saveWidget(&view, "signin-carousel", appearance);
}

GALLERY_PAGE(signin_error)
{
    Accounts accounts;
    ClosedPage closed;
    // setShared is process-wide, and closed is a local of this page. It is reset to nullptr at the
    // end so nothing keeps the pointer after closed is destroyed.
    ProviderPagePresenter::setShared(&closed);
    GLoginView view(accounts.model());
    showScreen(&view);
    view.startSignIn(GLoginView::Provider::zoho);
    // 100 ms of events lets the sign-in coroutine resume with the closed-page result and raise its
    // alert. The alert is checked for null, and nothing is saved if none came up.
    gallery::advance(100);
    if (QMessageBox* alert = view.alert())
        saveWindow(alert, "signin-error-alert", appearance);
    ProviderPagePresenter::setShared(nullptr);
}

GALLERY_PAGE(provider_page)
{
    ProviderPageDialog dialog(QStringLiteral("google"));
    dialog.emailField()->setText(QStringLiteral("ann.lee@example.com"));
    dialog.nameField()->setText(QStringLiteral("Ann Lee"));
    saveWindow(&dialog, "provider-page", appearance);
}

GALLERY_PAGE(profile_setup_empty)
{
    profilePage("profile-setup-empty", EmulatedAccount{"sam@example.com", {}, {}, {}}, appearance);
}

GALLERY_PAGE(profile_setup_valid)
{
    profilePage("profile-setup-valid", EmulatedAccount{"ann.lee@example.com", "Ann Lee", {}, {}}, appearance);
}

GALLERY_PAGE(profile_setup_error)
{
    Accounts accounts;
    accounts.signIn(EmulatedAccount{"ann.lee@example.com", "Ann Lee", {}, {}});
    ProfileSetupView view(accounts.model());
    showScreen(&view);
    // The account goes away before the save: the save fails.
    accounts.auth->signOut();
    // The 50 ms pause lets the sign-out reach the view model before submit, so the save runs with
    // no session. The 200 ms afterwards lets the failure reach the view before the capture.
    gallery::advance(50);
    view.submit();
    gallery::advance(200);
    gallery::saveWidget(&view, "profile-setup-error", appearance);
}

GALLERY_PAGE(profile_setup_relay)
{
    profilePage("profile-setup-relay", EmulatedAccount{"x7k2p9@privaterelay.appleid.com", "Kim", {}, {}}, appearance,
                [](ProfileSetupView& view) {
                    view.contactField()->setText(QStringLiteral("kim@example.com"));
                    gallery::advance(50);
                    // Runs after the contact field is filled and 50 ms of events have passed. It
                    // scrolls to the scroll bar's maximum so the bottom of the form, with the
                    // filled field, is in the picture.
                    view.scrollArea()->verticalScrollBar()->setValue(view.scrollArea()->verticalScrollBar()->maximum());
                });
}
