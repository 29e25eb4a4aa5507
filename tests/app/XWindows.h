#pragma once
// The brelvo program's windows on the test's X server, seen and driven through xdotool.
#include "support/TestUtil.h"

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStringList>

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

// Clicks the tray item and waits for the panel (280 by 400); its window id, or none.
inline std::optional<QString> openTrayPanel()
{
    std::optional<QString> item, panel;
    testutil::waitUntil([&] {
        for (const auto& w : visibleWindows())
            if (w.geometry.width() <= 64 && w.geometry.height() <= 64)
                item = w.id;
        return item.has_value();
    }, 15000);
    if (!item)
        return std::nullopt;
    click(*item);
    testutil::waitUntil([&] {
        for (const auto& w : visibleWindows())
            if (w.geometry.size() == QSize(280, 400))
                panel = w.id;
        return panel.has_value();
    }, 10000);
    return panel;
}
