// The key per-address rules count a client by, and the buffer budget's choice of whom to refuse.
#include "BufferBudget.h"
#include "ServerLimits.h"

#include <gtest/gtest.h>

TEST(ClientKey, IPv4AsIsAndIPv6ByItsSlash64)
{
    struct Case {
        const char* address;
        const char* key;
    };
    for (const Case& c : {Case{"192.0.2.1", "192.0.2.1"}, Case{"::ffff:192.0.2.1", "192.0.2.1"},
                          Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"}, Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                          Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"}, Case{"::1", "::/64"}})
        EXPECT_EQ(ServerLimits::clientKey(QString::fromLatin1(c.address)).toStdString(), c.key) << c.address;
}

TEST(BufferBudget, RefusesTheClientOverItsShareOrTheGreediestOverTheTotal)
{
    BufferBudget budget;
    budget.setLimits(1000, 600);
    QStringList refused;
    QHash<QString, int> holders; // a connection's key: the address of its entry
    auto hold = [&](const char* holder, const QString& client, qint64 bytes) {
        budget.hold(&holders[QString::fromLatin1(holder)], client, bytes, [&refused, holder] { refused << QString::fromLatin1(holder); });
    };
    for (const char* h : {"a1", "a2", "b", "c", "d"})
        holders.insert(QString::fromLatin1(h), 0);
    hold("a1", "A", 500);
    hold("a2", "A", 150); // A holds 650, over its 600: its greediest goes, not the newest
    EXPECT_EQ(refused, QStringList{"a1"});
    hold("b", "B", 500);
    hold("c", "C", 250);
    hold("d", "D", 150); // 1050 in all: the greediest (b) goes, not the newest
    EXPECT_EQ(refused, (QStringList{"a1", "b"}));
    EXPECT_EQ(budget.total(), 550);
    hold("a2", "A", 0); // a finished frame holds nothing
    EXPECT_EQ(budget.total(), 400);
}
