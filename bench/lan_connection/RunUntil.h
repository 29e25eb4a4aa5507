#pragma once
// Runs the event loop in slices of `sliceMs` until `done` holds or `ms` are up; whether it holds.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace lanbench {

inline bool runUntil(const std::function<bool()>& done, int ms, int sliceMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
    return done();
}

} // namespace lanbench
