// The network-namespace wrappers say what they need when they cannot run: started by a user
// who may not make namespaces, they stop before starting anything, with a message naming it.
#include "support/TestUtil.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(SupportScripts, NamespaceWrappersSayWhatTheyNeedWithoutRoot)
{
    for (const char* wrapper : {"with-avahi", "with-avahi-pair"}) {
        SCOPED_TRACE(wrapper);
        const QString script = testutil::sourceDir() + "/tests/support/" + wrapper;
        QStringList args{script, "sh", "-c", "echo ran"};
        QString program = args.takeFirst();
        if (geteuid() == 0) { // as the unprivileged "nobody"
            args = QStringList{"--reuid", "65534", "--regid", "65534", "--clear-groups", program} + args;
            program = "setpriv";
        }
        QProcess p;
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
