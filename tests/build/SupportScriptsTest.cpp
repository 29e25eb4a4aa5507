// The network-namespace wrappers say what they need when they cannot run: started by a user
// who may not make namespaces, they stop before starting anything, with a message naming it.
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The support scripts copied into a folder every user may enter (under the system's temporary
// folder): the checkout may live where "nobody" cannot look, such as a 0700 home.
bool copyScriptsForEveryone(const QTemporaryDir& dir)
{
    const QString from = testutil::sourceDir() + "/tests/support";
    if (::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0)
        return false;
    for (const QString& name : QDir(from).entryList({"with-*", "*.sh"}, QDir::Files)) {
        const QString to = dir.path() + "/" + name;
        if (!QFile::copy(from + "/" + name, to) || ::chmod(QFile::encodeName(to).constData(), 0755) != 0)
            return false;
    }
    return true;
}

TEST(SupportScripts, NamespaceWrappersSayWhatTheyNeedWithoutRoot)
{
    QTemporaryDir scripts(QDir::tempPath() + "/brelvo-support-XXXXXX");
    ASSERT_TRUE(scripts.isValid());
    ASSERT_TRUE(copyScriptsForEveryone(scripts));
    for (const char* wrapper : {"with-avahi", "with-avahi-pair"}) {
        SCOPED_TRACE(wrapper);
        QStringList args{scripts.path() + "/" + wrapper, "sh", "-c", "echo ran"};
        QString program = args.takeFirst();
        if (geteuid() == 0) { // as the unprivileged "nobody"
            args = QStringList{"--reuid", "65534", "--regid", "65534", "--clear-groups", program} + args;
            program = "setpriv";
        }
        QProcess p;
        p.setWorkingDirectory(scripts.path());
        p.start(program, args);
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_FALSE(out.contains("ran")) << out.toStdString();
        EXPECT_TRUE(err.startsWith(QString(wrapper) + ": needs root to make a private network and mount namespace"))
            << err.toStdString();
    }
}

} // namespace
