#pragma once
// Hands a "mailto:" address to the user's mail application. Nothing is sent by us.
// Tests install their own opener that records the address and starts nothing.
#include <QCoro/QCoroTask>
#include <QUrl>

class MailOpener {
public:
    virtual ~MailOpener() = default;

    // False when no application took the address.
    virtual QCoro::Task<bool> open(QUrl url) = 0;

    // The installed opener, or the desktop's one: the handler of "mailto:" links that
    // xdg-mime names, installed, started through xdg-open, which must not fail within
    // kWatchMs (xdg-open runs a handler until it ends; one still running has taken it).
    static MailOpener* shared();
    static void setShared(MailOpener* opener); // not owned; nullptr restores the default

    static constexpr int kWatchMs = 3000;
};
