/*
 * Maps each panel tab to its title text and back, finding a tab by scanning allCases.
 */
#include "model/MenuTab.h"

namespace MenuTabs {

const QList<MenuTab>& allCases()
{
    static const QList<MenuTab> all{MenuTab::friends, MenuTab::requests, MenuTab::pings};
    return all;
}

QString rawValue(MenuTab tab)
{
    switch (tab) {
    case MenuTab::friends:
        return QStringLiteral("Friends");
    case MenuTab::requests:
        return QStringLiteral("Requests");
    case MenuTab::pings:
        return QStringLiteral("Pings");
    }
    return {};
}

std::optional<MenuTab> fromRawValue(const QString& raw)
{
    // Matches against the title as written, so "friends" in lower case gives no tab.
    for (MenuTab tab : allCases()) {
        if (raw == rawValue(tab))
            return tab;
    }
    return std::nullopt;
}

} // namespace MenuTabs
