// GoogleTest entry point with a Qt application object for the event loop.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QtGlobal>
#ifdef BRELVO_TEST_GUI
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleMock(&argc, argv);
    TestApp app(argc, argv);
    return RUN_ALL_TESTS();
}
