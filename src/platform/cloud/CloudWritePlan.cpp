/*
 * Works out what a batch of document writes will store, without writing anything. precheck tests
 * references, value validity and sign-in, none of which needs stored state. plan then walks the
 * writes in order, keeping an overlay of each document's state so that a later write sees the
 * earlier ones, and it fetches a document through the caller's Fetch only the first time the
 * document is touched. Once all writes are applied, the access rules are checked against the
 * before and after states. Each touched document then becomes one Step with its encoded blob,
 * checked against the per-document and per-batch size caps.
 */
#include "platform/cloud/CloudWritePlan.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/CloudRules.h"

#include <QHash>

namespace cloudplan {

// Joins all segments but the last: ["users", "u1"] gives "users", and ["a", "b", "c", "d"] gives
// "a/b/c".
QString parentOf(const QStringList& segments)
{
    return segments.mid(0, segments.size() - 1).join(QLatin1Char('/'));
}

CloudMap mergeMaps(const CloudMap& base, const CloudMap& overlay)
{
    CloudMap out = base;
    for (auto it = overlay.cbegin(); it != overlay.cend(); ++it) {
        auto cur = out.constFind(it.key());
        // The merge recurses only when both sides hold a map: base {a: {x: 1, y: 2}} with overlay
        // {a: {y: 3}} gives {a: {x: 1, y: 3}}, while an array or any other value replaces the old
        // one whole.
        if (it.value().isMap() && cur != out.cend() && cur.value().isMap())
            out.insert(it.key(), CloudValue(mergeMaps(cur.value().toMap(), it.value().toMap())));
        else
            out.insert(it.key(), it.value());
    }
    return out;
}

QSet<QString> changedFields(const std::optional<CloudMap>& before, const std::optional<CloudMap>& after)
{
    QSet<QString> out;
    static const CloudMap empty;
    const CloudMap& b = before ? *before : empty;
    const CloudMap& a = after ? *after : empty;
    // Compares top-level names under the type-strict ==, and a missing document counts as an empty
    // map: before {a: 1, b: 2} and after {a: 1.0, c: 3} give {a, b, c}, since an integer never
    // equals a decimal.
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        auto o = b.constFind(it.key());
        if (o == b.cend() || !(o.value() == it.value()))
            out.insert(it.key());
    }
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        if (!a.contains(it.key()))
            out.insert(it.key());
    return out;
}

std::optional<CloudError> precheck(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user)
{
    for (const CloudWriteBatch::Write& w : writes) {
        if (!w.ref.isValid())
            return *w.ref.error();
        // Placeholders are filled with timestamp zero only so that validate can check the rest of
        // the data; the real server time is applied in plan.
        if (auto err = cloudcodec::validate(cloudcodec::resolveServerTimestamps(w.data, CloudTimestamp())))
            return *err;
    }
    // A signed-out user is refused for any non-empty batch; a nullptr user skips this check, and
    // an empty batch passes.
    if (user && !user->isSignedIn() && !writes.isEmpty())
        return cloudrules::permissionDenied();
    return std::nullopt;
}

CloudResult<QList<Step>> plan(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user, bool createOnly,
                              CloudTimestamp serverTime, const Fetch& fetch)
{
    using Kind = CloudWriteBatch::Write::Kind;
    struct State {
        QString parent, id;
        std::optional<CloudMap> data;
        bool damaged = false;
    };
    QHash<QString, State> overlay; // path -> state after the writes so far
    QStringList order;             // paths in first-write order
    QHash<QString, std::optional<CloudMap>> stored; // path -> state before, as stored
    // Gives a document's state as this batch has left it so far, falling back to the fetched
    // state; a damaged stored document has no data and keeps its damaged flag.
    auto current = [&](const CloudDocumentRef& ref) -> CloudResult<State> {
        auto it = overlay.constFind(ref.path());
        if (it != overlay.cend())
            return it.value();
        const QString parent = parentOf(ref.segments());
        CloudResult<Stored> l = fetch(parent, ref.id());
        if (!l)
            return l.error();
        State s{parent, ref.id(), std::nullopt, l->damaged};
        if (l->exists)
            s.data = l->data; // empty for a damaged one
        return s;
    };

    QList<cloudrules::Write> checks;
    for (const CloudWriteBatch::Write& w : writes) {
        CloudResult<State> cur = current(w.ref);
        if (!cur)
            return cur.error();
        State before = cur.value();
        // With createOnly, any existing document is refused, including one created by an earlier
        // write of this batch, since the overlay then holds its data.
        if (createOnly && (before.data || before.damaged))
            return CloudError(CloudError::Code::AlreadyExists, QStringLiteral("The document already exists"));
        State after = before;
        // After any write that gets past the checks below, the state is whole again, so the
        // damaged flag never carries forward.
        after.damaged = false;
        const CloudMap data = cloudcodec::resolveServerTimestamps(w.data, serverTime);
        switch (w.kind) {
        case Kind::Set:
            // A plain set may overwrite a damaged document, but a merge needs its old fields;
            // merging into a missing document starts from an empty map.
            if (w.merge && before.damaged)
                return CloudError(CloudError::Code::DataLoss, QStringLiteral("The stored document is damaged"));
            after.data = w.merge ? mergeMaps(before.data.value_or(CloudMap{}), data) : data;
            break;
        case Kind::Update:
            if (before.damaged)
                return CloudError(CloudError::Code::DataLoss, QStringLiteral("The stored document is damaged"));
            if (!before.data)
                return CloudError(CloudError::Code::NotFound, QStringLiteral("No document to update: ") + w.ref.path());
            after.data = *before.data;
            // Update replaces top-level fields only, unlike merge: {a: {x: 1}} updated with {a:
            // {y: 2}} becomes {a: {y: 2}}.
            for (auto it = data.cbegin(); it != data.cend(); ++it)
                after.data->insert(it.key(), it.value());
            break;
        case Kind::Delete:
            after.data.reset();
            break;
        }
        if (after.data) {
            if (std::optional<CloudError> err = cloudcodec::checkFinite(*after.data, before.data))
                return *err;
        }
        const QString path = w.ref.path();
        if (!overlay.contains(path)) {
            order << path;
            // Only the first write to a path records the stored state, so a step's before is the
            // state before the whole batch; a damaged document is recorded as none.
            stored.insert(path, before.damaged ? std::nullopt : before.data);
        }
        overlay.insert(path, after);
        std::optional<CloudMap> beforeForRules = before.data;
        // The rules see a damaged document as existing with no fields, not as missing.
        if (before.damaged)
            beforeForRules = CloudMap{};
        // The rules get both the resolved states and the write's raw data, which still holds its
        // server-time placeholders.
        checks.append(cloudrules::Write{w.ref.segments(), beforeForRules, after.data, changedFields(beforeForRules, after.data),
                                        w.data});
    }

    if (user) {
        const cloudrules::BatchFacts facts = cloudrules::batchFacts(*user, checks);
        CloudError loadError;
        bool loadFailed = false;
        // The loader runs after all writes are applied, so a rule that reads another document sees
        // its state at the end of this batch; a fetch failure there is reported as that error
        // instead of permission denied.
        const cloudrules::Loader loader = [&](const QString& path) -> std::optional<CloudMap> {
            const CloudDocumentRef ref = CloudDocumentRef::fromPath(path);
            if (!ref.isValid())
                return std::nullopt;
            CloudResult<State> s = current(ref);
            if (!s) {
                loadFailed = true;
                loadError = s.error();
                return std::nullopt;
            }
            return s->data;
        };
        for (const cloudrules::Write& c : checks) {
            if (!cloudrules::canWrite(*user, c, facts, loader))
                return loadFailed ? loadError : cloudrules::permissionDenied();
        }
    }

    // The stored forms, and the caps on them, before anything is written.
    QList<Step> steps;
    qint64 total = 0;
    for (const QString& path : std::as_const(order)) {
        const State& s = overlay[path];
        // There is one step per document, in first-write order, carrying its final state, so a
        // path written several times yields a single step.
        Step step{path, s.parent, s.id, stored.value(path), s.data, {}};
        if (s.data) {
            step.blob = cloudcodec::encode(*s.data);
            // The cap is 1 << 20 = 1,048,576 bytes, so a document of exactly that size still
            // passes.
            if (step.blob.size() > kMaxDocumentBytes)
                return CloudError(CloudError::Code::InvalidArgument,
                                  QStringLiteral("The document %1 is larger than 1 MiB (%2 bytes)").arg(path).arg(step.blob.size()));
            total += step.blob.size(); // a delete weighs nothing: clearing many documents always fits
            // The running total is checked after each document against 10 << 20 = 10,485,760
            // bytes: ten documents of exactly 1 MiB fit, and an eleventh fails.
            if (total > kMaxBatchBytes)
                return CloudError(CloudError::Code::InvalidArgument,
                                  QStringLiteral("The documents of one write are larger than 10 MiB together"));
        }
        steps.append(std::move(step));
    }
    return steps;
}

} // namespace cloudplan
