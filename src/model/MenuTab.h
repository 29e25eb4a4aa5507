#pragma once
// The three tabs of the panel's main screen. The raw value is also the tab's title.
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

enum class MenuTab {
    friends,
    requests,
    pings,
};

namespace MenuTabs {
// Every case, in tab-bar order.
const QList<MenuTab>& allCases();
QString rawValue(MenuTab tab);
// Exact, case-sensitive match of a raw value; anything else gives no value.
std::optional<MenuTab> fromRawValue(const QString& raw);
} // namespace MenuTabs

inline size_t qHash(MenuTab tab, size_t seed = 0) { return qHash(MenuTabs::rawValue(tab), seed); }

Q_DECLARE_METATYPE(MenuTab)
