/*
 * Builds the root view's page for each branch and installs the shared presenters that the sign-in
 * flows use. makeAppPage maps a branch to a new widget and falls back to placeholders for sign-in
 * and profile set-up when no view model is given. appPageFactory binds a view model so ContentView
 * can ask for pages by branch alone. Both installers parent a presenter to `owner`, register it as
 * shared, and clear the shared slot when it is destroyed, but only if the slot still holds that
 * same presenter.
 */
#include "app/AppPages.h"

#include "platform/auth/AuthService.h"
#include "platform/desktop/DesktopBrowser.h"
#include "ui/AppMenu.h"
#include "ui/BrowserWaitDialog.h"
#include "ui/GLoginView.h"
#include "ui/OfflineView.h"
#include "ui/PlaceholderView.h"
#include "ui/ProfileSetupView.h"
#include "ui/ProviderPageDialog.h"

// Each call returns a new, unparented widget; ContentView::build reparents it into the view.
QWidget* makeAppPage(ContentView::Branch branch, AuthViewModel* viewModel)
{
    using Branch = ContentView::Branch;
    switch (branch) {
    case Branch::offline:
        return new OfflineView;
    case Branch::signIn:
        // A null view model gives a placeholder here rather than a real sign-in screen.
        if (viewModel)
            return new GLoginView(viewModel);
        return new PlaceholderView(QStringLiteral("hand"), QStringLiteral("Brelvo"),
                                   QStringLiteral("Sign in to ping your friends."));
    case Branch::profileSetup:
        if (viewModel)
            return new ProfileSetupView(viewModel);
        return new PlaceholderView(QStringLiteral("person.circle"), QStringLiteral("Set up your profile"),
                                   QStringLiteral("Choose the name your friends will see."));
    // The panel branch builds AppMenu even when viewModel is null; the pointer is passed on as it
    // is.
    case Branch::panel: {
        AppMenu::Environment env;
        env.authViewModel = viewModel;
        return new AppMenu(env);
    }
    }
    // Reached only for a value outside the enum; ContentView::build treats a null page as no page.
    return nullptr;
}

ContentView::PageFactory appPageFactory(AuthViewModel* viewModel)
{
    // The raw pointer is captured by value, so the view model must outlive the factory and every
    // page it builds.
    return [viewModel](ContentView::Branch branch) { return makeAppPage(branch, viewModel); };
}

void installProviderPageDialog(QObject* owner)
{
    auto* presenter = new DialogProviderPagePresenter(owner);
    // On the remote backend the cloud server keeps the accounts.
    presenter->setServer([] {
        // The server is looked up each time it is asked for, so an auth service installed after
        // this call is still seen; the result is empty while none is installed.
        const AuthService* auth = AuthService::shared();
        return auth ? auth->serverHost() : QString();
    });
    ProviderPagePresenter::setShared(presenter);
    // Without this check, a presenter that had already been replaced would clear its newer
    // successor when it was destroyed.
    QObject::connect(presenter, &QObject::destroyed, [presenter] {
        if (ProviderPagePresenter::shared() == static_cast<ProviderPagePresenter*>(presenter))
            ProviderPagePresenter::setShared(nullptr);
    });
}

void installBrowserSignIn(QObject* owner)
{
    // A function-local static, so there is one opener for the whole program and its address stays
    // valid after `owner` goes.
    static DesktopBrowserOpener browser;
    BrowserOpener::setShared(&browser);
    auto* presenter = new DialogBrowserWaitPresenter(owner);
    BrowserWaitPresenter::setShared(presenter);
    QObject::connect(presenter, &QObject::destroyed, [presenter] {
        // This uses the same guard as the provider page: the shared slot is cleared only while it
        // still points at this presenter.
        if (BrowserWaitPresenter::shared() == static_cast<BrowserWaitPresenter*>(presenter))
            BrowserWaitPresenter::setShared(nullptr);
    });
}
