/*
 * Runs two profile processes, ann and ben, that share one temporary root and one cloud database
 * file. SetUp waits for READY from both and signs each one up, which gives the uids used as
 * document ids. It then seeds their users documents and a friends entry on each side straight into
 * the database. Finally it turns the local network off and starts Ben's listener. The helpers turn
 * commands into report lines and parse those lines: Ann sends, Ben's flashes are read, and Ben's
 * do-not-disturb state is staged as a file in his config folder.
 */
#pragma once
// Two profiles of two friends on one embedded cloud database, each a running road_profile.
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

class RoadEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // Setting ROAD_KEEP to any value keeps the folder, with both processes' logs, after the
        // test.
        root.setAutoRemove(qEnvironmentVariableIsEmpty("ROAD_KEEP"));
        // Made before either process starts, because the cloud database path given to both points
        // into this folder.
        QDir().mkpath(root.path() + "/data/brelvo");
        ann = std::make_unique<RoadProcess>(ROAD_PROFILE, root.path(), "ann");
        ben = std::make_unique<RoadProcess>(ROAD_PROFILE, root.path(), "ben");
        // No command is sent until a process prints READY; an empty result means it timed out or
        // exited.
        ASSERT_FALSE(ann->waitFor("READY").isEmpty());
        ASSERT_FALSE(ben->waitFor("READY").isEmpty());
        annId = signUp(*ann, "ann@example.com");
        benId = signUp(*ben, "ben@example.com");
        ASSERT_FALSE(annId.isEmpty());
        ASSERT_FALSE(benId.isEmpty());

        // Seeding has to come after signup, because the document ids are the uids that signup
        // returned.
        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudCollectionRef users = CloudStore::collection("users");
        ASSERT_TRUE(seeder.setData(users.document(annId), {{"name", "Ann"}, {"email", "ann@example.com"}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId), {{"name", "Ben"}, {"email", "ben@example.com"}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(annId).collection("friends").document(benId),
                                   {{"friend_user_id", benId}, {"name", "Ben"}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId).collection("friends").document(annId),
                                   {{"friend_user_id", annId}, {"name", "Ann"}}).ok());
        ann->send("lan off");
        ben->send("lan off");
        ASSERT_FALSE(ann->waitFor("OK").isEmpty());
        ASSERT_FALSE(ben->waitFor("OK").isEmpty());
        // Sent without waiting, because listen prints no reply; the first later waitFor reads past
        // it.
        ben->send("listen");
    }

    static QString signUp(RoadProcess& p, const QString& email)
    {
        p.send("signup " + email + " correct-horse-battery");
        const QString line = p.waitFor("UID ", 20000);
        // mid(4) strips "UID ". An "ERROR ..." reply never matches, so a failed signup waits the
        // full 20 s and returns empty, which SetUp's ASSERT then catches.
        return line.mid(4);
    }

    // Ann sends; the delivery method she reports.
    QString annSends(const QString& text, bool urgent = false)
    {
        // For example, ("Turn around!", true) becomes "send <benId> Ben 1 Turn around!".
        ann->send(QString("send %1 Ben %2 %3").arg(benId).arg(urgent ? 1 : 0).arg(text));
        const QStringList w = ann->waitFor("SENT ").split(' ');
        // "SENT 3 firebase" splits to {"SENT","3","firebase"}, so this gives "firebase". After a
        // timeout the line is empty and value(2) is empty too.
        return w.value(2);
    }

    // The next flash on Ben's screen: {urgent, effect, sender, message}.
    QStringList benFlash(int timeoutMs = 10000)
    {
        // "FLASH 1\tnone\tAnn\tHi\t123" loses its "FLASH " prefix, splits on tabs and keeps the
        // first four fields, dropping the timestamp: {"1","none","Ann","Hi"}. After a timeout the
        // result is {""}.
        return ben->waitFor("FLASH ", timeoutMs).mid(6).split('\t').mid(0, 4);
    }

    void stageDoNotDisturb(bool on)
    {
        const QString path = ben->configHome + "/brelvo/focus-assertions.json";
        if (!on) {
            // The ASSERT on remove fails unless the file exists, so turning the state off needs an
            // earlier call with on.
            ASSERT_TRUE(QFile::remove(path));
            return;
        }
        // Ben's config folder may not exist yet, and the file cannot be opened inside a missing
        // folder.
        QDir().mkpath(ben->configHome + "/brelvo");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"data":[{"storeAssertionRecords":[{"assertionDetails":)"
                R"({"assertionDetailsModeIdentifier":"com.apple.donotdisturb.mode.default"}}]}]})");
    }

    QTemporaryDir root;
    std::unique_ptr<RoadProcess> ann;
    std::unique_ptr<RoadProcess> ben;
    QString annId;
    QString benId;
};
