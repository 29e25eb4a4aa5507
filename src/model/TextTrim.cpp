/*
 * Strips leading and trailing tabs and space separators by moving two indices toward each other.
 */
#include "model/TextTrim.h"

namespace texttrim {

QString spacesAndTabs(const QString& text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    // "\t hi \n" gives "hi \n", because the line break stops the trailing scan.
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace texttrim
