#pragma once
#include <QStringList>

namespace cloudtest {
// The child side of the cross-process tests: arguments after "--child".
int runChild(const QStringList& args);
}
