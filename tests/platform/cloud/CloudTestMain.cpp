// Test entry point. Re-executed with "--child <mode> ..." it plays the other process of the
// cross-process tests instead of running the suite.
#include "CloudChild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return cloudtest::runChild(app.arguments().mid(2));
    }
    ::testing::InitGoogleMock(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
