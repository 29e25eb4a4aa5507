#pragma once
// What one batch of writes does, independent of where documents are kept: each write applied
// in order over the stored states, the server-time placeholders filled, the access rules and
// the size caps checked. A backend stores the resulting steps in one transaction.
#include "platform/cloud/CloudStore.h"

#include <QByteArray>
#include <QSet>

#include <functional>

namespace cloudplan {

// Caps on what one write stores: each document, and all documents of one batch together.
inline constexpr qsizetype kMaxDocumentBytes = 1 << 20;
inline constexpr qint64 kMaxBatchBytes = 10 << 20;

struct Stored {
    bool exists = false;
    bool damaged = false;
    CloudMap data;
    QByteArray raw;
};
// Reads one document as the backend stores it now (inside the write's transaction).
using Fetch = std::function<CloudResult<Stored>(const QString& parent, const QString& id)>;

struct Step {
    QString path;
    QString parent;
    QString id;
    std::optional<CloudMap> before; // as stored (nullopt: missing or damaged)
    std::optional<CloudMap> after;  // nullopt: deleted
    QByteArray blob;                // the stored form of `after`
};

QString parentOf(const QStringList& segments);

// Checks that need no stored state. nullopt when the writes may go on to plan().
std::optional<CloudError> precheck(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user);

// `user` nullptr means trusted: no access rules. With createOnly an existing document is an
// AlreadyExists error (adds use it). Steps come in first-write order, one per document.
CloudResult<QList<Step>> plan(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user, bool createOnly,
                              CloudTimestamp serverTime, const Fetch& fetch);

// Maps merge field by field; everything else is replaced.
CloudMap mergeMaps(const CloudMap& base, const CloudMap& overlay);
QSet<QString> changedFields(const std::optional<CloudMap>& before, const std::optional<CloudMap>& after);

} // namespace cloudplan
