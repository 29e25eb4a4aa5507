#pragma once
// Trimming typed text: leading and trailing Unicode space separators and tabs go, line
// breaks and everything between stay.
#include <QString>

namespace texttrim {
QString spacesAndTabs(const QString& text);
} // namespace texttrim
