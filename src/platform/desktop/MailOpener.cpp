#include "platform/desktop/MailOpener.h"

#include <QDesktopServices>

namespace {

class DesktopMailOpener : public MailOpener {
public:
    bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

MailOpener* installed = nullptr;

} // namespace

MailOpener* MailOpener::shared()
{
    static DesktopMailOpener desktop;
    return installed ? installed : &desktop;
}

void MailOpener::setShared(MailOpener* opener)
{
    installed = opener;
}
