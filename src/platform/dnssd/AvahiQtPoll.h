#pragma once
// An AvahiPoll that runs Avahi's watches and timeouts on the Qt event loop of the
// thread that creates it (QSocketNotifier and QTimer).
#include <avahi-common/watch.h>

class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};
