// Runs every file of a fuzz target's corpus through it, as an ordinary test.
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

// Defined by whichever fuzz target is linked in; this test feeds it each file of FUZZ_CORPUS_DIR
// as input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpus, EveryInputRunsClean)
{
    const QDir dir(QStringLiteral(FUZZ_CORPUS_DIR));
    ASSERT_TRUE(dir.exists()) << FUZZ_CORPUS_DIR;
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = f.readAll();
        SCOPED_TRACE(name.toStdString());
        // The result is ignored: a bad input ends the whole process through FUZZ_CHECK's abort,
        // not as a gtest failure.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    }
}
