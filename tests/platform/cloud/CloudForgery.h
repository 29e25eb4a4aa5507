#pragma once
#include <QStringList>

namespace cloudtest {
// The second process of the forgery table: arguments after "--child forge".
int runForgeryChild(const QStringList& args);
}
