#pragma once
// Trusted access to an embedded cloud database for tests and tools: no access rules, no
// signed-in user, synchronous. Lives in its own library (brelvo_platform_cloud_seeding),
// which the application never links. Writes made here reach live listeners of every
// process like any other write.
#include "platform/cloud/CloudTypes.h"

#include <QByteArray>
#include <QString>

#include <memory>

class CloudSeeder {
public:
    explicit CloudSeeder(const QString& databasePath);
    ~CloudSeeder();
    CloudSeeder(const CloudSeeder&) = delete;
    CloudSeeder& operator=(const CloudSeeder&) = delete;

    CloudResult<void> setData(const CloudDocumentRef& ref, const CloudMap& data, bool merge = false);
    CloudResult<void> updateData(const CloudDocumentRef& ref, const CloudMap& data);
    CloudResult<CloudDocumentRef> addDocument(const CloudCollectionRef& collection, const CloudMap& data);
    CloudResult<void> deleteDocument(const CloudDocumentRef& ref);
    CloudResult<void> commit(const CloudWriteBatch& batch);

    CloudResult<CloudDocumentSnapshot> getDocument(const CloudDocumentRef& ref);
    CloudResult<CloudQuerySnapshot> getDocuments(const CloudQuery& query);

    // Stores raw bytes as the document's stored form (to test damaged rows).
    CloudResult<void> putRawDocument(const CloudDocumentRef& ref, const QByteArray& bytes);

    class Private;

private:
    std::unique_ptr<Private> d;
};
