#pragma once
// A source of network path updates. Updates are always delivered from the event loop,
// never synchronously inside start().
#include "platform/net/NetworkPath.h"

#include <QObject>

class ReachabilitySource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ReachabilitySource() override = default;

    // Begins watching; the first pathChanged follows soon after.
    virtual void start() = 0;
    // Stops watching; no pathChanged is emitted afterwards.
    virtual void stop() = 0;

signals:
    // The current path; emitted after start() and whenever the path may have changed.
    void pathChanged(const NetworkPath& path);
};
