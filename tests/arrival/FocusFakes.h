/*
 * Provides controllable desktop inputs for focus-protection tests: a window list, a do-not-disturb
 * source, a screen lock and repeating timers. Each emits its change signal when a test flips it.
 * FocusFixture wires them into a FocusProtectionManager along with an assertions file in a
 * temporary directory, which stage and unstage write and remove. assertionsNaming builds that
 * file's content, and LogCapture collects log output while it lives.
 */
#pragma once
// Stand-ins for the desktop and the check timer of focus protection.
#include "arrival/FocusProtectionManager.h"
#include "platform/desktop/FocusSources.h"
#include "platform/desktop/ScreenLockState.h"
#include "platform/log/Log.h"

#include <QTemporaryDir>
#include <QFile>

#include <functional>
#include <map>
#include <memory>

class FakeWindowSource : public DesktopWindowSource {
public:
    DesktopWindowList list;
    int watching = 0;  // startWatching minus stopWatching
    DesktopWindowList windows() override { return list; }
    void startWatching() override { ++watching; }
    void stopWatching() override { --watching; }
    // Appends the window and makes it the active one at the last index, then signals the change as
    // a desktop would.
    void activate(const DesktopWindow& w)
    {
        list.windows.append(w);
        list.activeIndex = int(list.windows.size()) - 1;
        emit activeApplicationChanged();
    }
};

inline DesktopWindow window(const QString& instance, const QString& cls, const QString& title = {},
                            bool onScreen = true, bool own = false)
{
    DesktopWindow w;
    w.instanceName = instance;
    w.className = cls;
    w.title = title;
    w.onScreen = onScreen;
    w.ownWindow = own;
    return w;
}

class FakeDoNotDisturb : public DoNotDisturbSource {
public:
    bool active = false;
    int refreshes = 0;
    bool isActive() const override { return active; }
    void refresh() override { ++refreshes; }
    // Sets the state first, so handlers of changed that call isActive see the new value.
    void turn(bool on)
    {
        active = on;
        emit changed(on);
    }
};

// A screen lock and screensaver the test turns on and off.
class FakeScreenLock : public ScreenLockState {
public:
    bool locked = false;
    bool screensaver = false;
    bool isScreenLocked() const override { return locked; }
    bool isScreensaverActive() const override { return screensaver; }
    void set(bool isLocked, bool isScreensaver = false)
    {
        locked = isLocked;
        screensaver = isScreensaver;
        emit changed();
    }
};

// Repeating timers that fire only when the test says so.
class FakeRepeatingTimers {
public:
    FocusProtectionManager::TimerFactory factory()
    {
        // Each created timer gets a fresh id from m_next. Its Handle removes the entry on
        // destruction, so running() and interval() reflect only live timers.
        return [this](double seconds, std::function<void()> fire) {
            const int id = m_next++;
            m_timers[id] = {seconds, std::move(fire)};
            return std::unique_ptr<FocusProtectionManager::Timer>(new Handle(this, id));
        };
    }
    bool running() const { return !m_timers.empty(); }
    // Reports the interval of the timer with the lowest id, or -1 when none is running.
    double interval() const { return m_timers.empty() ? -1 : m_timers.begin()->second.interval; }
    void fire()
    {
        // Iterates over a copy, so a callback that destroys or creates a timer cannot invalidate
        // the loop. Timers created during this call do not fire until the next fire().
        auto copy = m_timers;
        for (auto& [id, t] : copy)
            t.fire();
    }

private:
    struct Entry {
        double interval;
        std::function<void()> fire;
    };
    class Handle : public FocusProtectionManager::Timer {
    public:
        Handle(FakeRepeatingTimers* owner, int id) : m_owner(owner), m_id(id) {}
        // Erases through the owner, so a Handle must not outlive its FakeRepeatingTimers.
        ~Handle() override { m_owner->m_timers.erase(m_id); }

    private:
        FakeRepeatingTimers* m_owner;
        int m_id;
    };
    int m_next = 1;
    std::map<int, Entry> m_timers;
};

// A manager over a staged assertions file, fake windows and settings the test can flip.
struct FocusFixture {
    QTemporaryDir dir;
    FakeWindowSource windows;
    FakeDoNotDisturb dnd;
    FakeScreenLock lock;
    FakeRepeatingTimers timers;
    bool focusProtectionEnabled = true;
    bool queueDuringScreenShare = true;
    // Initialised after dir because dir is declared first. The file lives in the temporary
    // directory and goes when it does.
    QString path = dir.filePath(QStringLiteral("focus-assertions.json"));
    std::unique_ptr<FocusProtectionManager> manager;

    FocusFixture()
    {
        FocusProtectionManager::Environment env;
        env.assertionsPath = [this] { return path; };
        env.windows = &windows;
        env.doNotDisturb = {&dnd};
        env.repeatingTimers = timers.factory();
        env.focusProtectionEnabled = [this] { return focusProtectionEnabled; };
        env.queueDuringScreenShare = [this] { return queueDuringScreenShare; };
        env.screenCaptureTools = FocusProtectionManager::defaultScreenCaptureTools();
        env.screenLock = [this] { return &lock; };
        manager = std::make_unique<FocusProtectionManager>(std::move(env));
    }
    // Destroys the manager while the fakes it points at still exist.
    ~FocusFixture() { manager.reset(); }

    void stage(const QByteArray& content)
    {
        QFile f(path);
        // Truncate makes each stage replace any earlier content completely.
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
    }
    void unstage() { QFile::remove(path); }
};

// An assertions file with one entry whose records name the given modes.
inline QByteArray assertionsNaming(const QStringList& modes)
{
    QByteArray records;
    for (const QString& m : modes) {
        if (!records.isEmpty())
            records += ',';
        // For ["a", "b"] this yields two records joined by one comma inside storeAssertionRecords.
        // An empty list gives an empty array.
        records += "{\"assertionDetails\":{\"assertionDetailsModeIdentifier\":\"" + m.toUtf8() + "\"}}";
    }
    return "{\"data\":[{\"storeAssertionRecords\":[" + records + "]}]}";
}

// Collects the log lines written while it lives.
struct LogCapture {
    QStringList lines;
    LogCapture()
    {
        setLogSink([this](const QString& line) { lines.append(line); });
    }
    // Resetting the sink to an empty function stops later log lines from reaching the destroyed
    // list.
    ~LogCapture() { setLogSink({}); }
    QStringList startingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& l : lines) {
            if (l.startsWith(prefix))
                out.append(l);
        }
        return out;
    }
};
