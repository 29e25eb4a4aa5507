/*
 * Opens an embedded SQLite engine once, at construction, and sends every read and write straight
 * to it with nullptr as the engine's last argument. setData, updateData and deleteDocument each
 * wrap one operation in a batch and go through commit. addDocument builds a reference under a
 * generated id and sets it without merge. Each call first checks the stored open result, so a
 * database that failed to open makes every later call return that same error without touching the
 * engine.
 */
#include "platform/cloud/CloudSeeder.h"

#include "platform/cloud/SqliteCloudEngine.h"

class CloudSeeder::Private {
public:
    SqliteCloudEngine engine;
    // The result of open(), kept so each later call can give it back when the database did not
    // open.
    CloudResult<void> opened;
};

CloudSeeder::CloudSeeder(const QString& databasePath) : d(std::make_unique<Private>())
{
    d->opened = d->engine.open(databasePath);
}

CloudSeeder::~CloudSeeder() = default;

CloudResult<void> CloudSeeder::setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge)
{
    return commit(CloudWriteBatch().setData(ref, data, merge));
}

CloudResult<void> CloudSeeder::updateData(const CloudDocumentRef& ref, const CloudMap& data)
{
    return commit(CloudWriteBatch().updateData(ref, data));
}

CloudResult<CloudDocumentRef> CloudSeeder::addDocument(const CloudCollectionRef& collection, const CloudMap& data)
{
    // An invalid collection returns its own error before any id is generated or any write is
    // tried.
    if (!collection.isValid())
        return *collection.error();
    const CloudDocumentRef ref = collection.document(CloudStore::generateDocumentId());
    // Without merge, so the new document becomes exactly `data`.
    CloudResult<void> r = setData(ref, data, false);
    if (!r)
        return r.error();
    return ref;
}

CloudResult<void> CloudSeeder::deleteDocument(const CloudDocumentRef& ref)
{
    return commit(CloudWriteBatch().deleteDocument(ref));
}

CloudResult<void> CloudSeeder::commit(const CloudWriteBatch& batch)
{
    if (!d->opened)
        return d->opened;
    return d->engine.write(batch.writes(), nullptr);
}

CloudResult<CloudDocumentSnapshot> CloudSeeder::getDocument(const CloudDocumentRef& ref)
{
    if (!d->opened)
        return d->opened.error();
    return d->engine.get(ref, nullptr);
}

CloudResult<CloudQuerySnapshot> CloudSeeder::getDocuments(const CloudQuery& query)
{
    if (!d->opened)
        return d->opened.error();
    CloudResult<QList<CloudDocumentSnapshot>> r = d->engine.query(query, nullptr);
    if (!r)
        return r.error();
    // The engine's documents, wrapped with an empty second argument.
    return CloudQuerySnapshot(r.value(), {});
}

CloudResult<void> CloudSeeder::putRawDocument(const CloudDocumentRef& ref, const QByteArray& bytes)
{
    if (!d->opened)
        return d->opened;
    return d->engine.putRaw(ref, bytes);
}
