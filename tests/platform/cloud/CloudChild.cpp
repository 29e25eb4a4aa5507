#include "CloudChild.h"

#include "CloudForgery.h"
#include "CloudTestSupport.h"

#include "platform/cloud/SqliteCloudEngine.h"

#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace cloudtest {
namespace {

void say(const char* line)
{
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

bool waitForLine()
{
    std::string line;
    return bool(std::getline(std::cin, line));
}

int fail(const CloudError& e)
{
    std::fprintf(stdout, "error %s\n", e.toString().toUtf8().constData());
    std::fflush(stdout);
    return 1;
}

// bob adds a ping to alice; alice (another profile of hers) marks it read, then deletes it.
int steps(const QString& db)
{
    SqliteCloudStore bob(db);
    bob.setSignedInUser(user("bob"));
    SqliteCloudStore alice(db);
    alice.setSignedInUser(user("alice"));
    auto added = await(bob.addDocument(CloudCollectionRef("users").document("alice").collection("incoming_pings"), pingData("bob")));
    if (!added)
        return fail(added.error());
    say("added");
    if (!waitForLine())
        return 1;
    if (auto r = await(alice.updateData(added.value(), {{"read", true}})); !r)
        return fail(r.error());
    say("updated");
    if (!waitForLine())
        return 1;
    if (auto r = await(alice.deleteDocument(added.value())); !r)
        return fail(r.error());
    say("deleted");
    return 0;
}

// The accepting batch plus the deletion of every seeded ping, as alice. With "die" the
// process stops inside the transaction, just before it commits, and waits to be killed.
int batch(const QString& db, int pings, bool die)
{
    if (die) {
        SqliteCloudEngine::beforeCommitHook() = [] {
            say("in-commit");
            for (;;)
                ::pause();
        };
    }
    SqliteCloudStore alice(db);
    alice.setSignedInUser(user("alice"));
    CloudWriteBatch b;
    b.updateData(CloudDocumentRef::fromPath("friend_requests/r1"), {{"status", "accepted"}});
    b.setData(CloudDocumentRef::fromPath("users/alice/friends/carol"),
              {{"friend_user_id", "carol"}, {"added_at", CloudValue::serverTimestamp()}});
    b.setData(CloudDocumentRef::fromPath("users/carol/friends/alice"),
              {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
    for (int i = 0; i < pings; ++i)
        b.deleteDocument(CloudDocumentRef::fromPath(QString("users/alice/incoming_pings/p%1").arg(i)));
    if (auto r = await(alice.commit(b)); !r)
        return fail(r.error());
    say("committed");
    return 0;
}

// A friend of alice sends her `count` pings as fast as it can and keeps its presence fresh.
// With `hold` it waits to be killed once all of them are acknowledged.
int writer(const QString& db, const QString& uid, int count, bool hold)
{
    SqliteCloudStore store(db);
    store.setSignedInUser(user(uid));
    const CloudCollectionRef target = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    for (int i = 0; i < count; ++i) {
        auto r = await(store.addDocument(target, pingData(uid, false, QString("%1 #%2").arg(uid).arg(i))));
        if (!r)
            return fail(r.error());
        if (i % 10 == 0) {
            auto p = await(store.setData(CloudDocumentRef::fromPath("users/" + uid),
                                         {{"status", "online"}, {"last_ping", CloudValue::serverTimestamp()}}, true));
            if (!p)
                return fail(p.error());
        }
    }
    say("done");
    while (hold)
        ::pause();
    return 0;
}

} // namespace

int runChild(const QStringList& args)
{
    const QString mode = args.value(0);
    const QString db = args.value(1);
    if (mode == "steps")
        return steps(db);
    if (mode == "batch")
        return batch(db, args.value(2).toInt(), args.value(3) == "die");
    if (mode == "forge")
        return runForgeryChild(args.mid(1));
    if (mode == "writer")
        return writer(db, args.value(2), args.value(3).toInt(), args.value(4) == "hold");
    return 2;
}

} // namespace cloudtest
