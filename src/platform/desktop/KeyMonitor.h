#pragma once
// Key-down monitors. A global monitor sees the key presses that go to other applications'
// windows and cannot stop them; a local monitor sees the ones bound for this application's
// own windows before they are delivered, and may swallow them. Handlers run on the main
// thread. Tokens are never 0; 0 means the monitor could not be installed.
#include "platform/desktop/KeyCodes.h"

#include <functional>

class KeyMonitor {
public:
    using GlobalHandler = std::function<void(const keycodes::KeyDown&)>;
    // Returns true to swallow the key press.
    using LocalHandler = std::function<bool(const keycodes::KeyDown&)>;

    virtual ~KeyMonitor() = default;

    virtual int addGlobalMonitor(GlobalHandler handler) = 0;
    virtual int addLocalMonitor(LocalHandler handler) = 0;
    virtual void removeMonitor(int token) = 0;

    // The X11 monitor of this process, made on first use (needs the application object).
    static KeyMonitor* shared();
};
