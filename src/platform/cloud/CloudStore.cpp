/*
 * Holds the parts of the store that every backend shares: listener removal, the choice of the
 * process-wide store, a setData nobody awaits, id generation and the default database path.
 * shared() keeps returning the installed store once setShared got a non-null pointer, even after
 * that store is destroyed, when the QPointer yields null. Otherwise it creates one embedded
 * SqliteCloudStore on first use.
 */
#include "platform/cloud/CloudStore.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>

void CloudListenerRegistration::remove()
{
    // Empty handles and controls already removed stop here, so onRemove runs only for the first
    // remove().
    if (!m_control || !m_control->active)
        return;
    m_control->active = false;
    // The clean-up is moved out of the control and cleared before it runs, so the control no
    // longer holds it.
    if (auto done = std::move(m_control->onRemove)) {
        m_control->onRemove = nullptr;
        done();
    }
}

bool CloudListenerRegistration::isActive() const
{
    return m_control && m_control->active;
}

namespace {
QPointer<CloudStore> g_installed;
bool g_hasInstalled = false;
} // namespace

CloudStore* CloudStore::shared()
{
    if (g_hasInstalled)
        return g_installed.data();
    // Owned by the application object, so its worker stops before the application goes.
    static QPointer<CloudStore> embedded;
    // A new embedded store is made when there was none or the earlier one was destroyed and the
    // QPointer went null.
    if (!embedded)
        embedded = new SqliteCloudStore(defaultCloudDatabasePath(), QCoreApplication::instance());
    return embedded.data();
}

void CloudStore::setShared(CloudStore* store)
{
    g_installed = store;
    g_hasInstalled = store != nullptr;
}

namespace {

QCoro::Task<> setAndReport(CloudStore* store, CloudDocumentRef ref, CloudMap data, bool merge,
                           std::function<void(const CloudError&)> failed)
{
    auto writing = store->setData(std::move(ref), std::move(data), merge);
    const CloudResult<void> result = co_await std::move(writing);
    if (!result && failed)
        failed(result.error());
}

} // namespace

void CloudStore::setDataUnawaited(CloudDocumentRef ref, CloudMap data, bool merge,
                                  std::function<void(const CloudError&)> failed)
{
    // The returned task is dropped; only a failure reaches `failed`, and only when one was given.
    setAndReport(this, std::move(ref), std::move(data), merge, std::move(failed));
}

QString CloudStore::generateDocumentId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    id.reserve(20);
    QRandomGenerator* rng = QRandomGenerator::system();
    for (int i = 0; i < 20; ++i)
        id.append(QLatin1Char(alphabet[rng->bounded(62)]));
    return id;
}

QString defaultCloudDatabasePath()
{
    const QString env = qEnvironmentVariable("BRELVO_CLOUD_DATABASE");
    if (!env.isEmpty())
        return env;
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset or relative XDG_DATA_HOME falls back to the home directory, e.g.
    // /home/a/.local/share/brelvo/cloud.sqlite.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/brelvo/cloud.sqlite");
}
