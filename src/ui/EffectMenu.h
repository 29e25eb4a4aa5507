#pragma once
// The effect menu of casual send controls (and the settings screen's test flash): one item
// per effect but none, in effect order, each with the effect's name and symbol.
#include "model/PingEffect.h"

#include <functional>

class QMenu;
class QWidget;

namespace effectmenu {

// A new menu whose items call `chosen` with their effect. `parent` owns it.
QMenu* make(QWidget* parent, std::function<void(PingEffect)> chosen);

} // namespace effectmenu
