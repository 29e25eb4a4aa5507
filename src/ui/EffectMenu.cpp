/*
 * Builds a menu with one action per entry of menuEffects; each action carries its effect's raw
 * value as data, and when triggered calls the given callback with that effect.
 */
#include "ui/EffectMenu.h"

#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QMenu>

namespace effectmenu {

QMenu* make(QWidget* parent, std::function<void(PingEffect)> chosen)
{
    auto* menu = new QMenu(parent);
    for (PingEffect e : PingEffects::menuEffects()) {
        QAction* item = menu->addAction(Symbols::icon(PingEffects::symbolName(e), style::primaryText()),
                                        PingEffects::displayName(e));
        item->setData(PingEffects::rawValue(e));
        QObject::connect(item, &QAction::triggered, menu, [chosen, e] { chosen(e); });
    }
    return menu;
}

} // namespace effectmenu
