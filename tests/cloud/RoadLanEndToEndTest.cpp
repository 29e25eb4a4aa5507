// The two profiles inside a private Avahi with the local network on: pings go over the
// established local connection, and through the cloud once it breaks.
#include "cloud/RoadPair.h"

namespace {

TEST_F(RoadEndToEnd, PingsGoOverTheLocalConnectionAndThroughTheCloudOnceItBreaks)
{
    ann->send("lan on");
    ben->send("lan on");
    ASSERT_FALSE(ann->waitFor("OK").isEmpty());
    ASSERT_FALSE(ben->waitFor("OK").isEmpty());
    ann->send("lan-start Ann");
    ben->send("lan-start Ben");
    ASSERT_EQ(ann->waitFor("OK"), "OK");
    ASSERT_EQ(ben->waitFor("OK"), "OK");
    ben->send("listen"); // again, now with the local link installed
    ASSERT_EQ(ann->waitFor("CONNECTED " + benId, 30000), "CONNECTED " + benId);
    ASSERT_EQ(ben->waitFor("CONNECTED " + annId, 30000), "CONNECTED " + annId);

    EXPECT_EQ(annSends("Turn around!", true), "lan");
    // The local network carries the sender's own name from the connection manager.
    EXPECT_EQ(benFlash(), (QStringList{"1", "none", "Ann", "Turn around!"}));

    ben->send("lan-stop");
    ASSERT_EQ(ann->waitFor("DISCONNECTED " + benId, 15000), "DISCONNECTED " + benId);
    EXPECT_EQ(annSends("Meeting starting!"), "firebase");
    EXPECT_EQ(benFlash(), (QStringList{"0", "none", "Ann", "Meeting starting!"}));
}

} // namespace
