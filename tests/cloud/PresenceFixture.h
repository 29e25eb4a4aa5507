#pragma once
// A presence manager for alice over the embedded store (its writes recorded), a hand-moved
// clock, and the input source and passive answer the test chooses.
#include "cloud/PresenceFakes.h"
#include "cloud/PresenceManager.h"
#include "cloud/RoadFixture.h"
#include "support/TestUtil.h"

class PresenceFixture : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        store->setSignedInUser({"alice", "alice@example.com"});
        recording = std::make_unique<RecordingStore>(store.get());
    }
    void TearDown() override
    {
        if (presence)
            settle();
        presence.reset();
    }
    // isPassive: none reads `passive`.
    void makePresence(UserInputSource* input, std::function<bool()> isPassive = {})
    {
        PresenceManager::Environment env;
        env.db = recording.get();
        env.currentUserId = [this] { return userId; };
        env.dndEnabled = [this] { return prefs->dndEnabled(); };
        env.isPassive = isPassive ? std::move(isPassive) : [this] { return passive; };
        env.input = input;
        env.repeatingTimers = clock.factory();
        env.nowMs = clock.clock();
        presence = std::make_unique<PresenceManager>(env);
    }
    void settle() { ASSERT_TRUE(testutil::waitUntil([&] { return !presence->hasPendingWrite(); })); }

    FakeClock clock;
    std::unique_ptr<RecordingStore> recording;
    std::unique_ptr<PresenceManager> presence;
    std::optional<QString> userId = QStringLiteral("alice");
    bool passive = false;
};
