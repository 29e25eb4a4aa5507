#pragma once
// Hands a "mailto:" address to the user's mail application. Nothing is sent by us.
// Tests install their own opener that records the address and starts nothing.
#include <QUrl>

class MailOpener {
public:
    virtual ~MailOpener() = default;

    // False when no application took the address.
    virtual bool open(const QUrl& url) = 0;

    // The installed opener, or the desktop's one (QDesktopServices).
    static MailOpener* shared();
    static void setShared(MailOpener* opener); // not owned; nullptr restores the default
};
