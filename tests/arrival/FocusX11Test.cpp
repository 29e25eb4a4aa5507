// Runs on a private X server with a window manager.
#include "FocusFakes.h"

#include "arrival/FlashPanelManager.h"
#include "arrival/PingQueueManager.h"
#include "model/SettingsPath.h"
#include "platform/desktop/ActiveWindowMonitor.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Another X client with windows of its own, as another application would have.
class ForeignClient {
public:
    // xcb_connect with null arguments opens the display named by DISPLAY; m_root is the root
    // window of its first screen.
    ForeignClient()
    {
        m_c = xcb_connect(nullptr, nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    // Destroys every window it opened and flushes so those requests reach the server before
    // disconnecting.
    ~ForeignClient()
    {
        for (xcb_window_t w : m_windows)
            xcb_destroy_window(m_c, w);
        xcb_flush(m_c);
        xcb_disconnect(m_c);
    }
    // xcb_connect returns a connection object even on failure, so the error state is what tells a
    // usable connection apart.
    bool ok() const { return m_c && !xcb_connection_has_error(m_c); }

    // Opens a 200x120 window at (10,10) on the root window, sets its WM_CLASS and UTF-8
    // _NET_WM_NAME, maps it and returns its id.
    xcb_window_t open(const QByteArray& instance, const QByteArray& cls, const QByteArray& title)
    {
        const xcb_window_t w = xcb_generate_id(m_c);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, m_root, 10, 10, 200, 120, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // WM_CLASS holds two NUL-terminated strings, instance first, then class.
        const QByteArray wmClass = instance + '\0' + cls + '\0';
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(wmClass.size()), wmClass.constData());
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            uint32_t(title.size()), title.constData());
        xcb_map_window(m_c, w);
        xcb_flush(m_c);
        // Recorded so the destructor can destroy it.
        m_windows.append(w);
        return w;
    }
    // _NET_ACTIVE_WINDOW request with source indication 2 and the current time; minimise sends
    // WM_CHANGE_STATE with IconicState (3).
    void activate(xcb_window_t w) { sendToRoot(w, atom("_NET_ACTIVE_WINDOW"), {2, XCB_CURRENT_TIME, 0}); }
    void minimise(xcb_window_t w) { sendToRoot(w, atom("WM_CHANGE_STATE"), {3, 0, 0}); }

private:
    // Interns the atom with a blocking round trip; on failure XCB_ATOM_NONE is returned, and the
    // reply is released with free as xcb requires.
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    // Window-manager requests are client messages sent to the root window with the substructure
    // redirect and notify masks; the event is zeroed so unused data words are 0.
    void sendToRoot(xcb_window_t w, xcb_atom_t type, std::initializer_list<uint32_t> data)
    {
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = type;
        int i = 0;
        for (uint32_t d : data)
            ev.data.data32[i++] = d;
        xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    QList<xcb_window_t> m_windows;
};

// Returns the index of the first window whose class is cls, or -1 when none has it.
int indexOfClass(const DesktopWindowList& list, const QString& cls)
{
    for (int i = 0; i < list.windows.size(); ++i) {
        if (list.windows[i].className == cls)
            return i;
    }
    return -1;
}

TEST(ActiveWindowMonitor, listsTheDesktopsWindows)
{
    // ActiveWindowMonitor reads X properties, so the test only means something on the xcb
    // platform.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ForeignClient other;
    ASSERT_TRUE(other.ok());
    ActiveWindowMonitor monitor;

    // Our own window carries a sharing word in its title so it can be told apart through
    // ownWindow.
    QWindow own;
    own.setTitle("screen share");
    own.resize(100, 100);
    own.show();
    // The title includes non-ASCII UTF-8 bytes to check that it is decoded as UTF-8.
    const xcb_window_t zoom = other.open("zoom", "zoom", "Zoom Meeting \xe2\x80\x94 \xc3\xa9");
    // Windows appear asynchronously, so the test polls until both the foreign window and our own
    // are listed.
    ASSERT_TRUE(testutil::waitUntil([&] {
        const DesktopWindowList l = monitor.windows();
        return indexOfClass(l, "zoom") >= 0 && std::any_of(l.windows.begin(), l.windows.end(),
                                                             [](const DesktopWindow& w) { return w.ownWindow; });
    }));
    DesktopWindowList list = monitor.windows();
    const DesktopWindow& z = list.windows[indexOfClass(list, "zoom")];
    EXPECT_EQ(z.instanceName, "zoom");
    EXPECT_EQ(z.title, QString::fromUtf8("Zoom Meeting \xe2\x80\x94 \xc3\xa9"));
    EXPECT_FALSE(z.ownWindow);
    // onScreen may turn true only after the window is first listed, once the window manager has
    // mapped it.
    EXPECT_TRUE(testutil::waitUntil([&] {
        const DesktopWindowList l = monitor.windows();
        return l.windows[indexOfClass(l, "zoom")].onScreen;
    }));

    other.activate(zoom);
    EXPECT_TRUE(testutil::waitUntil([&] {
        const DesktopWindowList l = monitor.windows();
        return l.activeIndex >= 0 && l.activeIndex == indexOfClass(l, "zoom");
    }));

    // Minimising must turn onScreen off while the window stays listed.
    other.minimise(zoom);
    EXPECT_TRUE(testutil::waitUntil([&] {
        const DesktopWindowList l = monitor.windows();
        return !l.windows[indexOfClass(l, "zoom")].onScreen;
    }));
}

// While watching, the client list is read again only after the window manager changed it:
// windows that come later, and the one made active, are still seen.
TEST(ActiveWindowMonitor, whileWatchingFollowsNewWindowsAndTheActiveOne)
{
    ForeignClient other;
    ASSERT_TRUE(other.ok());
    ActiveWindowMonitor monitor;
    // Watching starts before any window exists, so both windows must be seen through the window
    // manager's change notifications.
    monitor.startWatching();
    const xcb_window_t first = other.open("first", "first", "First");
    ASSERT_TRUE(testutil::waitUntil([&] { return indexOfClass(monitor.windows(), "first") >= 0; }));
    const xcb_window_t second = other.open("second", "second", "Second");
    ASSERT_TRUE(testutil::waitUntil([&] { return indexOfClass(monitor.windows(), "second") >= 0; }));
    // Activating the second window and then the first checks that each change of the active window
    // is followed.
    for (auto [window, cls] : {std::pair{second, "second"}, std::pair{first, "first"}}) {
        SCOPED_TRACE(cls);
        other.activate(window);
        EXPECT_TRUE(testutil::waitUntil([&] {
            const DesktopWindowList l = monitor.windows();
            return l.activeIndex >= 0 && l.activeIndex == indexOfClass(l, cls);
        }));
    }
    monitor.stopWatching();
}

TEST(FocusProtectionManager, checksAtOnceWhenAnotherApplicationBecomesActive)
{
    ForeignClient other;
    ASSERT_TRUE(other.ok());
    ActiveWindowMonitor monitor;
    // The monitor is real, and the assertions file never exists, so sharing is the only thing that
    // can start protection.
    FakeRepeatingTimers timers;  // never fired here: only an activation can start a check
    QTemporaryDir dir;
    FocusProtectionManager::Environment env;
    env.assertionsPath = [&] { return dir.filePath("none.json"); };
    env.windows = &monitor;
    env.repeatingTimers = timers.factory();
    FocusProtectionManager manager(env);
    QSignalSpy ended(&manager, &FocusProtectionManager::focusProtectionEnded);
    LogCapture log;
    manager.startMonitoring();
    ASSERT_TRUE(timers.running());
    EXPECT_FALSE(manager.isScreenSharingActive());

    const xcb_window_t zoom = other.open("zoom", "zoom", "Zoom Meeting");
    other.activate(zoom);
    // Only the activation can have triggered this check, as the timer is never fired.
    ASSERT_TRUE(testutil::waitUntil([&] { return manager.isScreenSharingActive(); }));
    EXPECT_TRUE(manager.shouldQueue());
    EXPECT_TRUE(log.lines.contains(
        "FocusProtectionManager: Check - focus:false (none) screenShare:true -> shouldQueue:true"));

    const xcb_window_t editor = other.open("gedit", "Gedit", "notes.txt");
    other.activate(editor);
    // Switching to an editor ends protection and posts exactly once.
    ASSERT_TRUE(testutil::waitUntil([&] { return !manager.isScreenSharingActive(); }));
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(log.lines.contains("FocusProtectionManager: Protection ended, posting notification"));

    // Stopping the manager also stops the monitor from watching.
    manager.stopMonitoring();
    EXPECT_FALSE(monitor.isWatching());
    log.lines.clear();
    other.activate(zoom);
    // Gives late X events 300 to arrive; none of them may start a check.
    testutil::spin(300);
    EXPECT_TRUE(log.startingWith("FocusProtectionManager: Check").isEmpty());
}

TEST(FocusProtectionManager, sharedInstancesHoldPingsBackAndFlashTheSummary)
{
    testutil::ScopedConfigHome config;
    const QString custom = config.path() + "/elsewhere/assertions.json";
    {
        // The shared manager reads its file path and capture tools from the settings file; the
        // tools are stored as a JSON array in text.
        QSettings settings(settingsFilePath(), QSettings::IniFormat);
        settings.setValue(FocusProtectionManager::kAssertionsPathKey, custom);
        settings.setValue(FocusProtectionManager::kScreenCaptureToolsKey, R"(["mycapture"])");
    }
    ASSERT_TRUE(QDir().mkpath(config.path() + "/elsewhere"));
    {
        QFile f(custom);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // rawValue gives the identifier text of the do-not-disturb mode.
        f.write(assertionsNaming({FocusProtectionManager::rawValue(FocusProtectionManager::FocusMode::dnd)}));
    }
    FocusProtectionManager* focus = FocusProtectionManager::shared();
    focus->checkProtection();
    ASSERT_TRUE(focus->shouldQueue());
    // Three pings are queued while protection is on.
    for (const char* sender : {"Dana", "Bob", "Carl"})
        PingQueueManager::shared()->enqueue(
            QueuedPing::make("hi", sender, QString(), false, QueuedPing::PingSource::lan));

    QFile::remove(custom);
    // With the file removed, this check ends protection; the flash panel then sums up the queue
    // with the senders sorted by name and the queue is emptied.
    focus->checkProtection();
    FlashPanelManager* flash = FlashPanelManager::shared();
    ASSERT_TRUE(testutil::waitUntil([&] { return flash->isShowing(); }));
    EXPECT_EQ(flash->currentMessage(), "3 pings while you were away");
    EXPECT_EQ(flash->senderName(), "Bob, Carl, Dana");
    EXPECT_EQ(PingQueueManager::shared()->queueCount(), 0);
    flash->dismiss();

    // The configured capture tools stand in for the built-in list.
    ForeignClient other;
    other.open("mycapture", "MyCapture", "Recording");
    // The check is repeated until the foreign capture window is seen, as it appears
    // asynchronously.
    EXPECT_TRUE(testutil::waitUntil([&] {
        focus->checkProtection();
        return focus->isScreenSharingActive();
    }));
    EXPECT_TRUE(testutil::waitUntil([&] { return !flash->isShowing(); }));
}

} // namespace
