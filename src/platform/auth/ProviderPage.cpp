/*
 * Keeps the one installed presenter in an unowned process-wide pointer; it is null until set.
 */
#include "platform/auth/ProviderPage.h"

namespace {
ProviderPagePresenter* g_presenter = nullptr;
}

ProviderPagePresenter* ProviderPagePresenter::shared()
{
    return g_presenter;
}

void ProviderPagePresenter::setShared(ProviderPagePresenter* presenter)
{
    g_presenter = presenter;
}
