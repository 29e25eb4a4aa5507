#pragma once
// The provider's sign-in page as the sign-in flows see it: asked for with the provider's
// name, it ends with the identity the person entered, or with a cancellation. The embedded
// backend shows a small page of its own (the application installs it); its answer is then
// signed by the local issuer and verified like any provider's token.
//
// One page at a time: a request made while another page is still open ends that one as
// `replaced`, so no flow is left waiting.
#include <QString>

#include <qcoro/qcorotask.h>

struct ProviderIdentity {
    QString email;
    QString displayName;
    QString photoURL;
};

struct ProviderPageResult {
    enum class Outcome { entered, cancelled, replaced };
    Outcome outcome = Outcome::cancelled;
    ProviderIdentity identity; // set when entered
};

class ProviderPagePresenter {
public:
    virtual ~ProviderPagePresenter() = default;

    // `provider` is "google", "apple" or "zoho".
    virtual QCoro::Task<ProviderPageResult> present(QString provider) = 0;
    // Raises the open page, if any, above other windows.
    virtual void bringForward() {}

    // The installed presenter, or null when there is none.
    static ProviderPagePresenter* shared();
    static void setShared(ProviderPagePresenter* presenter); // not owned
};
