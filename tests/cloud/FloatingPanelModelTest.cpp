// The floating panel's model over an embedded cloud: the first five friends in the view
// model's order, and the quick ping a bubble click sends (or, signed out, does not).
#include "cloud/FloatingPanelModel.h"
#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "cloud/SocialFixture.h"
#include "model/UserPreferences.h"
#include "services/ToastManager.h"

namespace {

// Adds preferences and a toast manager to the social fixture, which are the extra pieces
// MessagesViewModel needs.
class FloatingPanelModelTest : public SocialFixture {
protected:
    void SetUp() override
    {
        SocialFixture::SetUp();
        prefs = std::make_unique<UserPreferences>(settingsFile);
        // LAN is off in every test here, which fits the cloud delivery method the send test
        // asserts.
        prefs->setLanEnabled(false);
    }
    std::unique_ptr<FloatingPanelModel> makeModel(AuthService* as)
    {
        // The view models are created with new and then given the model as parent, so Qt deletes
        // them when the returned unique_ptr destroys the model.
        auto* friends = new FriendsViewModel(store.get(), as);
        auto* messages = new MessagesViewModel(MessagesViewModel::Environment{store.get(), prefs.get(), &toasts, nullptr});
        auto model = std::make_unique<FloatingPanelModel>(friends, messages, as);
        friends->setParent(model.get());
        messages->setParent(model.get());
        return model;
    }
    QList<CloudDocumentSnapshot> pingsOf(const QString& uid)
    {
        // Reads every document in the user's incoming_pings collection, which is where a quick
        // ping lands.
        return all(users().document(uid).collection("incoming_pings"));
    }

    std::unique_ptr<UserPreferences> prefs;
    ToastManager toasts;
};

TEST_F(FloatingPanelModelTest, ShowsTheFirstFiveFriendsInTheViewModelsOrder)
{
    for (int i = 1; i <= 7; ++i) {
        const QString uid = QString("u-%1").arg(i);
        seedUser(uid, {{"name", QString("Friend %1").arg(i)}});
        befriend(annUser.uid, uid);
    }
    auto model = makeModel(auth.get());
    // Nothing is shown before start(), so friends load only once the model is started.
    EXPECT_TRUE(model->shownFriends().isEmpty());
    int changes = 0;
    QObject::connect(model.get(), &FloatingPanelModel::friendsChanged, [&] { ++changes; });
    model->start();
    // Seven friends are seeded, so waiting for exactly five shows the cut-off; the view model
    // itself still holds all seven.
    ASSERT_TRUE(testutil::waitUntil([&] { return model->shownFriends().size() == 5; }));
    EXPECT_GE(changes, 1);
    QStringList ids;
    for (const Friend& f : model->shownFriends())
        ids << f.userId;
    EXPECT_EQ(ids, (QStringList{"u-1", "u-2", "u-3", "u-4", "u-5"}));
    EXPECT_EQ(model->friendsVM()->friends().size(), 7);

    // Fewer than five: all of them; none: none.
    QList<Friend> three(3);
    // firstFriends is checked directly on short lists: three default friends come back as three,
    // and an empty list stays empty.
    EXPECT_EQ(FloatingPanelModel::firstFriends(three).size(), 3);
    EXPECT_TRUE(FloatingPanelModel::firstFriends({}).isEmpty());
}

TEST_F(FloatingPanelModelTest, EveryClickSendsTheQuickPingThroughTheCloud)
{
    befriend(annUser.uid, bobUser.uid);
    auto model = makeModel(auth.get());
    Friend bob;
    bob.userId = bobUser.uid;
    bob.name = "Bob";
    model->sendQuickPing(bob);
    // The first click leaves isSending true; the second click, made while sending, must still
    // produce its own ping.
    EXPECT_TRUE(model->messagesVM()->isSending());
    model->sendQuickPing(bob);
    // Two cloud writes are awaited with a 10 second limit.
    ASSERT_TRUE(testutil::waitUntil([&] { return pingsOf(bobUser.uid).size() == 2; }, 10000));
    ASSERT_TRUE(testutil::waitUntil([&] { return !model->messagesVM()->isSending(); }));
    for (const CloudDocumentSnapshot& ping : pingsOf(bobUser.uid)) {
        EXPECT_EQ(ping.data()["message"], CloudValue("Hey I am looking for you"));
        EXPECT_EQ(ping.data()["is_urgent"], CloudValue(false));
        EXPECT_EQ(ping.data()["is_silent"], CloudValue(false));
        EXPECT_EQ(ping.data()["effect"], CloudValue("none"));
        EXPECT_EQ(ping.data()["sender_id"], CloudValue(annUser.uid));
    }
    EXPECT_EQ(model->messagesVM()->lastDeliveryMethod(), MessageDeliveryMethod::firebase);
}

TEST_F(FloatingPanelModelTest, SignedOutAClickSendsNothing)
{
    auto model = makeModel(signedOut.get());
    Friend bob;
    bob.userId = bobUser.uid;
    bob.name = "Bob";
    model->sendQuickPing(bob);
    EXPECT_FALSE(model->messagesVM()->isSending());
    // No delivery method is recorded when nothing was sent.
    EXPECT_FALSE(model->messagesVM()->lastDeliveryMethod());
    // Gives a stray asynchronous write time to land before the collection is checked.
    testutil::spin(300);
    EXPECT_TRUE(pingsOf(bobUser.uid).isEmpty());
}

} // namespace
