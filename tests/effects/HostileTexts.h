#pragma once
// Texts a sender may choose, up to the 1 MiB a transport carries: one long word, many short
// ones, combining marks piled on one letter, emoji (surrogate pairs), right-to-left script,
// line breaks and zero-width characters.
#include <QString>
#include <utility>
#include <vector>

namespace hostile {

constexpr int kMiB = 1 << 20;

inline QString repeated(const QString& unit, int bytes)
{
    QString out;
    const int n = bytes / std::max<int>(1, int(unit.toUtf8().size()));
    out.reserve(qsizetype(n) * unit.size());
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

// (name, text) of about `bytes` bytes of UTF-8 each.
inline std::vector<std::pair<const char*, QString>> texts(int bytes = kMiB)
{
    return {
        {"one long word", repeated(QStringLiteral("a"), bytes)},
        {"short words", repeated(QStringLiteral("love you "), bytes)},
        {"combining marks", QStringLiteral("Z") + repeated(QString(QChar(0x0301)), bytes - 1)},
        {"emoji", repeated(QString::fromUcs4(U"\U0001F600"), bytes)},
        {"right to left", repeated(QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d "), bytes)},
        {"line breaks", repeated(QStringLiteral("hi\n"), bytes)},
        {"zero width", repeated(QString(QChar(0x200B)), bytes)},
    };
}

} // namespace hostile
