#pragma once
// The application's pages for the root view, and the sign-in page the sign-in flows show.
#include "app/ContentView.h"

class AuthViewModel;
class QObject;

// The page of a branch: the offline screen, the sign-in and profile set-up screens over
// `viewModel` (placeholders when it is null), the panel root. `viewModel` must outlive
// the pages.
QWidget* makeAppPage(ContentView::Branch branch, AuthViewModel* viewModel);
// makeAppPage bound to `viewModel`, for ContentView.
ContentView::PageFactory appPageFactory(AuthViewModel* viewModel);

// Installs the stand-in provider page (a dialog, one at a time, naming the cloud server on the
// remote backend) as ProviderPagePresenter::shared(), owned by `owner`; uninstalled when
// `owner` goes.
void installProviderPageDialog(QObject* owner);

// Installs the system browser and the "continue in your browser" note for the real
// providers' sign-in, owned by `owner`; uninstalled when `owner` goes.
void installBrowserSignIn(QObject* owner);
