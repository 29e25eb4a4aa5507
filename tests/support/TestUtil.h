#pragma once
// Small helpers shared by the tests.
#include <QString>
#include <QTemporaryDir>
#include <functional>

namespace testutil {

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// Runs the event loop for ms milliseconds.
void spin(int ms);

// Points XDG_CONFIG_HOME (and the settings path) at a fresh temporary directory for
// the lifetime of the object.
class ScopedConfigHome {
public:
    ScopedConfigHome();
    ~ScopedConfigHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
    bool m_hadOld = false;
};

// Source and build folders, from the environment CTest sets.
QString sourceDir();
QString buildDir();

// The number of pixels that differ between two image files (ImageMagick's AE count; -1
// when they cannot be compared).
qint64 differingPixels(const QString& fileA, const QString& fileB);

} // namespace testutil
