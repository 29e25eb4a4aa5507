// The test-suite switch of the top-level configure: asked for explicitly, a missing GoogleTest
// is an error with a clear message; by default it quietly builds no tests; switched off it
// never looks for GoogleTest.
#include "support/TestUtil.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Result {
    int exitCode = -1;
    QString output;
};

Result runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(240000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.output = QString::fromLocal8Bit(p.readAll());
    return r;
}

// Configures the source tree into `buildDir` as if GoogleTest were not installed.
Result configureWithoutGoogleTest(const QString& buildDir, const QStringList& extra)
{
    QStringList args{"-S", testutil::sourceDir(), "-B", buildDir, "-G", "Ninja",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DBRELVO_BENCH=OFF"};
    args += extra;
    return runTool(qEnvironmentVariable("BRELVO_CMAKE", "cmake"), args);
}

} // namespace

TEST(Configure, TestSuiteSwitchWithoutGoogleTest)
{
    const struct {
        const char* name;
        QStringList args;
        bool succeeds;
        const char* mustSay;
    } cases[] = {
        {"asked for", {"-DBRELVO_TESTS=ON"}, false,
         "BRELVO_TESTS=ON asks for the test suite, but GoogleTest was not found"},
        {"default", {}, true, "GoogleTest not found: tests are not built"},
        {"off", {"-DBRELVO_TESTS=OFF"}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir build;
        const Result r = configureWithoutGoogleTest(build.path(), c.args);
        EXPECT_EQ(r.exitCode == 0, c.succeeds) << r.output.toStdString();
        if (c.mustSay)
            EXPECT_TRUE(r.output.simplified().contains(c.mustSay)) << r.output.toStdString();
        else
            EXPECT_FALSE(r.output.contains("GoogleTest")) << r.output.toStdString();
        if (!c.succeeds)
            continue;
        // A build without tests never passes as a test run.
        const Result ctest = runTool(qEnvironmentVariable("BRELVO_CTEST", "ctest"),
                                     {"--test-dir", build.path(), "--no-tests=error"});
        EXPECT_NE(ctest.exitCode, 0) << ctest.output.toStdString();
    }
}
