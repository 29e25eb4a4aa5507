// Runs on a private session bus.
#include "arrival/FakeNotifications.h"
#include "platform/desktop/DesktopDoNotDisturb.h"

#include "support/TestUtil.h"

#include <QDBusConnection>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

TEST(NotificationsInhibitedDoNotDisturb, readsTheInhibitedProperty)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    NotificationsInhibitedDoNotDisturb source(bus);

    // No service: not inhibited.
    QSignalSpy none(&source, &DoNotDisturbSource::changed);
    // With nothing owning the service, a refresh must leave the source inactive and emit no
    // change. The spin gives any reply time to arrive.
    source.refresh();
    testutil::spin(300);
    EXPECT_FALSE(source.isActive());
    EXPECT_EQ(none.count(), 0);

    FakeNotifications service;
    ASSERT_TRUE(service.registerOn(bus));
    // This spy is created after the service registers, so it counts only the changes that
    // refreshes cause.
    QSignalSpy changed(&source, &DoNotDisturbSource::changed);
    service.value = true;
    source.refresh();
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_TRUE(source.isActive());

    service.value = false;
    source.refresh();
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_FALSE(source.isActive());

    // The name and object are removed so that a later test on the same session bus starts without
    // the service.
    bus.unregisterService("org.freedesktop.Notifications");
    bus.unregisterObject("/org/freedesktop/Notifications");
}

// The service on a connection of its own, as a notification daemon is.
TEST(NotificationsInhibitedDoNotDisturb, followsTheServiceComingAndGoing)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    NotificationsInhibitedDoNotDisturb source(bus);
    QSignalSpy changed(&source, &DoNotDisturbSource::changed);
    source.refresh();
    testutil::spin(200);
    source.refresh();
    testutil::spin(200);
    EXPECT_FALSE(source.isActive());

    {
        // The daemon gets its own named connection. It becomes a separate bus client whose name
        // appears and vanishes like a real daemon's.
        QDBusConnection daemonBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
        FakeNotifications service;
        service.value = true;
        ASSERT_TRUE(service.registerOn(daemonBus));
        // Read as soon as it appears, before the next refresh.
        ASSERT_TRUE(changed.wait(5000));
        EXPECT_TRUE(source.isActive());
        // One read so far: the source queried the property when the name appeared, not on a
        // refresh.
        EXPECT_EQ(service.reads, 1);

        // While it runs, each refresh asks it once.
        service.value = false;
        source.refresh();
        ASSERT_TRUE(changed.wait(5000));
        EXPECT_FALSE(source.isActive());
        EXPECT_EQ(service.reads, 2);

        service.value = true;
        source.refresh();
        ASSERT_TRUE(changed.wait(5000));
        daemonBus.unregisterService("org.freedesktop.Notifications");
        daemonBus.unregisterObject("/org/freedesktop/Notifications");
        // Dropping the connection releases the name, which the source must notice without a
        // refresh.
        QDBusConnection::disconnectFromBus("fake-notifications");
    }
    // Gone: the switch is off again.
    ASSERT_TRUE(testutil::waitUntil([&] { return !source.isActive(); }));
    // The four changes are: active on appearance, inactive, active again, and inactive once the
    // service is gone. The earlier refreshes with no service emitted nothing.
    EXPECT_EQ(changed.count(), 4);
}

} // namespace
