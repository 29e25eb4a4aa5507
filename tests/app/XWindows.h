#pragma once
// The brelvo program's windows on the test's X server, seen and driven through xdotool.
#include "support/TestUtil.h"

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// Runs a program and returns what it printed (empty when it did not end within 10 s).
inline QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

struct XWindow {
    QString id;
    QRect geometry;
};

// The mapped windows of the brelvo program, with their geometry.
inline std::vector<XWindow> visibleWindows()
{
    std::vector<XWindow> out;
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--class", "brelvo"})
                                .split('\n', Qt::SkipEmptyParts);
    static const QRegularExpression re(R"(Position: (-?\d+),(-?\d+).*\n\s*Geometry: (\d+)x(\d+))");
    for (const QString& id : ids) {
        const auto m = re.match(run("xdotool", {"getwindowgeometry", id}));
        if (m.hasMatch())
            out.push_back({id, QRect(m.captured(1).toInt(), m.captured(2).toInt(),
                                     m.captured(3).toInt(), m.captured(4).toInt())});
    }
    return out;
}

// Moves the pointer onto the window and clicks it with the left button.
inline void click(const QString& windowId)
{
    run("xdotool", {"mousemove", "--window", windowId, "6", "6"});
    testutil::spin(100);
    run("xdotool", {"click", "1"});
}

// The visible windows of one process.
inline std::vector<XWindow> windowsOf(qint64 pid)
{
    std::vector<XWindow> out;
    for (const XWindow& w : visibleWindows()) {
        if (run("xdotool", {"getwindowpid", w.id}).trimmed() == QString::number(pid))
            out.push_back(w);
    }
    return out;
}

inline std::optional<XWindow> windowOf(qint64 pid, const std::function<bool(const QRect&)>& pred)
{
    for (const XWindow& w : windowsOf(pid))
        if (pred(w.geometry))
            return w;
    return std::nullopt;
}

// The pointer to a point of a window (window coordinates); then a pause.
inline void pointAt(const XWindow& w, QPoint at)
{
    run("xdotool", {"mousemove", "--window", w.id, QString::number(at.x()), QString::number(at.y())});
    testutil::spin(150);
}

inline void clickAt(const XWindow& w, QPoint at)
{
    pointAt(w, at);
    run("xdotool", {"click", "1"});
}

// Clicks the tray item among windows() and waits for the 280 x 400 panel; none when either
// does not appear.
inline std::optional<XWindow> openPanelAmong(const std::function<std::vector<XWindow>()>& windows)
{
    const auto find = [&](const std::function<bool(const QRect&)>& pred) -> std::optional<XWindow> {
        for (const XWindow& w : windows())
            if (pred(w.geometry))
                return w;
        return std::nullopt;
    };
    std::optional<XWindow> item, panel;
    testutil::waitUntil([&] {
        item = find([](const QRect& r) { return r.width() <= 64 && r.height() <= 64; });
        return item.has_value();
    }, 15000);
    if (!item)
        return std::nullopt;
    click(item->id);
    testutil::waitUntil([&] {
        panel = find([](const QRect& r) { return r.size() == QSize(280, 400); });
        return panel.has_value();
    }, 10000);
    return panel;
}

// The panel of one process.
inline std::optional<XWindow> openPanel(qint64 pid)
{
    return openPanelAmong([pid] { return windowsOf(pid); });
}

// The panel of the only program on the screen; its window id.
inline std::optional<QString> openTrayPanel()
{
    const std::optional<XWindow> panel = openPanelAmong(&visibleWindows);
    return panel ? std::optional<QString>(panel->id) : std::nullopt;
}

// What the window manager lets the person do with a window (its _NET_WM_ALLOWED_ACTIONS),
// once it has managed it; empty when it never does.
inline QString allowedActions(const QString& windowId)
{
    QString actions;
    testutil::waitUntil([&] {
        actions = run("xprop", {"-id", windowId, "_NET_WM_ALLOWED_ACTIONS"});
        return actions.contains("_NET_WM_ACTION_CLOSE");
    }, 5000);
    return actions.contains("_NET_WM_ACTION_CLOSE") ? actions : QString();
}
