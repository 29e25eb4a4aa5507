#pragma once
// The desktop's web browser (QDesktopServices: the portal, xdg-open or $BROWSER) for the
// sign-in flows.
#include "platform/auth/BrowserFlow.h"

class DesktopBrowserOpener : public BrowserOpener {
public:
    bool open(const QUrl& url) override;
};
