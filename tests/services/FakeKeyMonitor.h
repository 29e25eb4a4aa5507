#pragma once
// Key monitors driven by the test: press() runs the global handlers, pressLocal() the local
// ones (and tells whether one swallowed the key). Installing can be made to fail.
#include "platform/desktop/KeyMonitor.h"

#include <map>

class FakeKeyMonitor : public KeyMonitor {
public:
    int addGlobalMonitor(GlobalHandler handler) override
    {
        if (!globalAvailable)
            return 0;
        global[next] = std::move(handler);
        return next++;
    }
    int addLocalMonitor(LocalHandler handler) override
    {
        local[next] = std::move(handler);
        return next++;
    }
    void removeMonitor(int token) override
    {
        global.erase(token);
        local.erase(token);
        removed.push_back(token);
    }

    void press(const keycodes::KeyDown& e)
    {
        const auto handlers = global;
        for (const auto& [t, h] : handlers)
            h(e);
    }
    bool pressLocal(const keycodes::KeyDown& e)
    {
        const auto handlers = local;
        for (const auto& [t, h] : handlers)
            if (h(e))
                return true;
        return false;
    }

    bool globalAvailable = true;
    std::map<int, GlobalHandler> global;
    std::map<int, LocalHandler> local;
    std::vector<int> removed;
    int next = 1;
};
