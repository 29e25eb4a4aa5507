#pragma once
// A reachability source driven by the test: push() delivers a path like the real source.
#include "platform/net/ReachabilitySource.h"

class FakeReachabilitySource : public ReachabilitySource {
public:
    void start() override
    {
        ++starts;
        running = true;
    }
    void stop() override
    {
        ++stops;
        running = false;
    }
    void push(const NetworkPath& path) { emit pathChanged(path); }

    int starts = 0;
    int stops = 0;
    bool running = false;
};

inline NetworkPath pathOver(std::initializer_list<InterfaceKind> kinds, bool satisfied = true)
{
    NetworkPath p;
    p.satisfied = satisfied;
    int n = 0;
    for (InterfaceKind k : kinds)
        p.interfaces.append(PathInterface{QStringLiteral("if%1").arg(n++), k});
    return p;
}
