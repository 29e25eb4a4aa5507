// The internet date-time reader: what it accepts writes back, and agrees with Qt's
// own ISO 8601 reading wherever Qt reads it too.
#include "FuzzCheck.h"
#include "lan/LANDateTime.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto fromBytes = LANDateTime::parse(text, qsizetype(size));
    const QString latin = QString::fromLatin1(text, qsizetype(size));
    const auto fromText = LANDateTime::parse(latin);
    FUZZ_CHECK(fromBytes.has_value() == fromText.has_value());
    if (!fromBytes)
        return 0;
    FUZZ_CHECK(*fromBytes == *fromText);
    FUZZ_CHECK(fromBytes->timeSpec() == Qt::UTC);
    FUZZ_CHECK(fromBytes->time().msec() == 0);

    const auto written = LANDateTime::format(*fromBytes);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(written->size() == 20 && written->endsWith(QLatin1Char('Z')));
    if (latin.endsWith(QLatin1Char('Z')))
        FUZZ_CHECK(*written == latin);
    const auto again = LANDateTime::parse(*written);
    FUZZ_CHECK(again && *again == *fromBytes);

    // Qt reads the years 1 to 9999 in the same form; where it does, the instant agrees.
    if (!latin.startsWith(QLatin1String("0000"))) {
        const QDateTime qt = QDateTime::fromString(latin, Qt::ISODate);
        if (qt.isValid())
            FUZZ_CHECK(qt.toSecsSinceEpoch() == fromBytes->toSecsSinceEpoch());
    }
    return 0;
}
