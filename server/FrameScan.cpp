/*
 * Measures and scans a frame's text without building a UTF-8 copy or a parsed document. utf8Length
 * counts bytes per UTF-16 unit. peekId walks the top-level members of an object, compares each key
 * with "id", and skips every other value by following strings and bracket depth up to the comma
 * that ends it.
 */
#include "FrameScan.h"

namespace framescan {

qint64 utf8Length(const QString& text)
{
    qint64 n = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Each half of a surrogate pair counts 2, so the pair gives the 4 bytes its character
        // takes in UTF-8; for example U+00E9 counts 2 and U+20AC counts 3.
        n += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3; // a surrogate pair: 4
    }
    return n;
}

std::optional<double> peekId(const QString& t)
{
    const qsizetype n = t.size();
    qsizetype i = 0;
    auto space = [&] {
        while (i < n && (t[i] == u' ' || t[i] == u'\n' || t[i] == u'\r' || t[i] == u'\t'))
            ++i;
    };
    auto skipString = [&] { // at the opening quote; false when it does not end
        for (++i; i < n; ++i) {
            if (t[i] == u'\\')
                ++i;
            else if (t[i] == u'"') {
                ++i;
                return true;
            }
        }
        return false;
    };
    space();
    if (i >= n || t[i] != u'{')
        return std::nullopt;
    ++i;
    for (;;) {
        space();
        if (i >= n || t[i] != u'"')
            return std::nullopt;
        const qsizetype keyStart = i + 1;
        if (!skipString())
            return std::nullopt;
        // The key is compared as written between its quotes, with no unescaping, so only a literal
        // "id" matches.
        const bool isId = QStringView(t).sliced(keyStart, i - 1 - keyStart) == u"id";
        space();
        if (i >= n || t[i] != u':')
            return std::nullopt;
        ++i;
        space();
        if (isId) {
            const qsizetype from = i;
            while (i < n && (t[i].isDigit() || t[i] == u'-' || t[i] == u'+' || t[i] == u'.' || t[i] == u'e' || t[i] == u'E'))
                ++i;
            bool ok = false;
            const double v = QStringView(t).sliced(from, i - from).toDouble(&ok);
            return ok ? std::optional<double>(v) : std::nullopt;
        }
        for (int depth = 0; i < n; ++i) {
            const QChar c = t[i];
            if (c == u'"') {
                if (!skipString())
                    return std::nullopt;
                // skipString leaves i just past the closing quote; stepping back lets the loop's
                // ++i land there.
                --i;
            } else if (c == u'{' || c == u'[') {
                ++depth;
            } else if (c == u'}' || c == u']') {
                // A closing bracket seen at depth 0 belongs to the object itself.
                if (depth-- == 0)
                    return std::nullopt; // the object ended without an id
            } else if (c == u',' && depth == 0) {
                break;
            }
        }
        if (i >= n)
            return std::nullopt;
        ++i;
    }
}

} // namespace framescan
