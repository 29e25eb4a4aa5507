// The key monitors where there is no X11: no global monitor (said once), and local monitors
// that still see the key presses of our windows, from Qt's key codes.
#include "platform/desktop/X11KeyMonitor.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

using keycodes::KeyDown;

TEST(KeyMonitorWithoutX11, NoGlobalMonitorSaidOnceLocalMonitorsStillWork)
{
    QStringList log;
    setLogSink([&](const QString& l) { log << l; });
    X11KeyMonitor monitor;
    EXPECT_EQ(monitor.addGlobalMonitor([](const KeyDown&) {}), 0);
    EXPECT_EQ(monitor.addGlobalMonitor([](const KeyDown&) {}), 0);
    setLogSink({});
    EXPECT_EQ(log, QStringList{"X11KeyMonitor: No global key events on this display server; shortcuts work only in "
                               "Brelvo's own windows"});

    QList<KeyDown> seen;
    const int token = monitor.addLocalMonitor([&](const KeyDown& e) {
        seen << e;
        return e.keyCode == 35;
    });
    ASSERT_NE(token, 0);
    QWindow window;
    const auto press = [&](int key, Qt::KeyboardModifiers m) {
        QKeyEvent e(QEvent::KeyPress, key, m);
        QCoreApplication::sendEvent(&window, &e);
    };
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        KeyDown down;
    } cases[] = {
        {Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier, {35, keycodes::kCommand | keycodes::kShift}},
        {Qt::Key_1, Qt::ControlModifier, {18, keycodes::kCommand}},
        {Qt::Key_1, Qt::ControlModifier | Qt::KeypadModifier, {83, keycodes::kCommand | keycodes::kNumericPad}},
        {Qt::Key_T, Qt::AltModifier | Qt::MetaModifier, {17, keycodes::kOption | keycodes::kControl}},
    };
    for (const auto& c : cases)
        press(c.key, c.modifiers);
    ASSERT_EQ(seen.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(seen[i], cases[i].down) << i;
    // Keys the table does not know reach no monitor.
    press(Qt::Key_F35, Qt::NoModifier);
    EXPECT_EQ(seen.size(), 4);
    monitor.removeMonitor(token);
    press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(seen.size(), 4);
}

} // namespace
