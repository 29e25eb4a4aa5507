// What a flash shows of a text: whole when it fits, otherwise the lines that fit with the
// last elided, however long and odd the text is.
#include "HostileTexts.h"
#include "effects/FittedText.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <gtest/gtest.h>

namespace {

QFont font(int px)
{
    QFont f = QGuiApplication::font();
    f.setPixelSize(px);
    f.setWeight(QFont::Bold);
    return f;
}

TEST(FittedText, ShortTextsStayAsTheyAre)
{
    for (const QString& t : {QString(), QStringLiteral("Turn around!"), QStringLiteral("Let's grab coffee")}) {
        EXPECT_EQ(flashtext::fitted(t, font(48), 700, 4), t);
        EXPECT_EQ(flashtext::fitted(t, font(48), 700, 1), t);
    }
    // A line break of any kind is a line of its own.
    const QString two = QStringLiteral("Two") + QChar::LineSeparator + QStringLiteral("lines");
    for (const QString& t : {QStringLiteral("Two\nlines"), QStringLiteral("Two\r\nlines"), two})
        EXPECT_EQ(flashtext::fitted(t, font(48), 700, 4), two);
    EXPECT_EQ(flashtext::fitted(QStringLiteral("Two\nlines"), font(48), 700, 1),
              QStringLiteral("Two") + QChar(0x2026));
}

TEST(FittedText, LongTextsKeepWhatFitsAndEndInAnEllipsis)
{
    const QChar ellipsis(0x2026);
    for (const auto& [name, text] : hostile::texts()) {
        for (const int lines : {1, 4}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(lines) + " lines");
            const QFont f = font(48);
            const QString out = flashtext::fitted(text, f, 700, lines);
            EXPECT_LT(out.size(), 4000) << "only the head of the text is kept";
            const QStringList kept = out.split(QChar::LineSeparator);
            EXPECT_LE(kept.size(), lines);
            EXPECT_TRUE(out.endsWith(ellipsis));
            const QFontMetricsF fm(f);
            for (const QString& line : kept)
                EXPECT_LE(fm.horizontalAdvance(line.trimmed()), 700.5) << line.toStdString();
            // No character is cut in half.
            for (qsizetype i = 0; i < out.size(); ++i) {
                if (out.at(i).isHighSurrogate()) {
                    EXPECT_TRUE(i + 1 < out.size() && out.at(i + 1).isLowSurrogate());
                }
                if (out.at(i).isLowSurrogate()) {
                    EXPECT_TRUE(i > 0 && out.at(i - 1).isHighSurrogate());
                }
            }
        }
    }
}

TEST(FittedText, WrappedLinesAreTheLayoutsOwn)
{
    // Twelve words in a column that holds about four: the first lines break where the
    // layout breaks, the last one is elided.
    const QString text = QStringLiteral("one two three four five six seven eight nine ten eleven twelve");
    const QFont f = font(20);
    const QFontMetricsF fm(f);
    const double width = fm.horizontalAdvance(QStringLiteral("one two three four")) + 2;
    const QStringList lines = flashtext::fitted(text, f, width, 2).split(QChar::LineSeparator);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].trimmed(), QStringLiteral("one two three four"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("five")));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
}

} // namespace

namespace {

// A text that starts with one huge cluster still shows text: the letter under a pile of
// marks and the words after it, or the first character of a cluster no line can hold.
TEST(FittedText, AHugeFirstClusterNeverLeavesTheEllipsisAlone)
{
    const QChar ellipsis(0x2026);
    const QString marks = QStringLiteral("Z") + QString(9000, QChar(0x0301)) + QStringLiteral(" love");
    for (const int lines : {1, 4}) {
        const QString out = flashtext::fitted(marks, font(48), 700, lines);
        EXPECT_TRUE(out.startsWith(QStringLiteral("Z"))) << lines;
        EXPECT_TRUE(out.contains(QStringLiteral("love"))) << lines;
        EXPECT_LT(out.size(), 64);
    }
    QString joined;
    for (int i = 0; i < 2000; ++i)
        joined += QString::fromUcs4(U"\U0001F468\u200D");
    const QString out = flashtext::fitted(joined + QStringLiteral(" hi"), font(48), 700, 2);
    EXPECT_TRUE(out.startsWith(QString::fromUcs4(U"\U0001F468"))) << out.size();
    EXPECT_TRUE(out.endsWith(ellipsis));
    EXPECT_NE(out, QString(ellipsis));
}

} // namespace
