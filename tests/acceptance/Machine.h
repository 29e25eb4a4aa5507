#pragma once
// One simulated machine of tests/acceptance/with-machines: commands run inside it through
// its prefix, with its own X display and session bus; the real program runs there on one
// profile. Everything read back is what its user could see: the screen and the log.
#include "app/AppProcess.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>

#include <memory>
#include <optional>
#include <vector>

struct MachineWindow {
    QString id;
    QRect geometry;
};

class Machine {
public:
    Machine(const QString& name, const QString& prefixVariable, const QString& root)
        : name(name)
        , m_root(root)
        , m_prefix(qEnvironmentVariable(prefixVariable.toUtf8()).split(' ', Qt::SkipEmptyParts))
    {
    }

    bool valid() const { return !m_prefix.isEmpty(); }

    // Runs a command inside the machine; what it printed (empty when it did not end in 20 s).
    QString run(const QString& program, const QStringList& args, int ms = 20000) const
    {
        QProcess p;
        p.start(m_prefix.first(), m_prefix.mid(1) << program << args);
        if (!p.waitForFinished(ms)) {
            p.kill();
            p.waitForFinished(2000);
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // The program on this machine's profile (a fresh one the first time).
    AppProcess& start()
    {
        app = std::make_unique<AppProcess>(m_root, name);
        app->setPrefix(m_prefix);
        app->setEnv("QT_QPA_PLATFORM", "xcb");
        app->start();
        return *app;
    }

    std::vector<MachineWindow> windows() const
    {
        std::vector<MachineWindow> out;
        const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--class", "brelvo"}).split('\n', Qt::SkipEmptyParts);
        static const QRegularExpression re(R"(Position: (-?\d+),(-?\d+).*\n\s*Geometry: (\d+)x(\d+))");
        for (const QString& id : ids) {
            const auto m = re.match(run("xdotool", {"getwindowgeometry", id}));
            if (m.hasMatch())
                out.push_back({id, QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                         m.captured(4).toInt())});
        }
        return out;
    }

    // Waits for a visible window of the program that `pick` accepts.
    template<typename Pick>
    std::optional<MachineWindow> waitForWindow(Pick pick, int ms = 15000) const
    {
        std::optional<MachineWindow> found;
        testutil::waitUntil([&] {
            for (const MachineWindow& w : windows())
                if (pick(w))
                    found = w;
            return found.has_value();
        }, ms);
        return found;
    }
    std::optional<MachineWindow> trayItem() const
    {
        return waitForWindow([](const MachineWindow& w) { return w.geometry.width() <= 64 && w.geometry.height() <= 64; });
    }
    std::optional<MachineWindow> panel(int ms = 10000) const
    {
        return waitForWindow([](const MachineWindow& w) { return w.geometry.size() == QSize(280, 400); }, ms);
    }
    bool panelShown() const { return panel(0).has_value(); }

    // Clicks the tray item until the panel shows.
    std::optional<MachineWindow> openPanel() const
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (auto p = panel(0))
                return p;
            const auto item = trayItem();
            if (!item)
                return std::nullopt;
            click(item->id, 6, 6);
            if (auto p = panel(5000)) {
                testutil::spin(400);
                return p;
            }
        }
        return std::nullopt;
    }

    void click(const QString& window, int x, int y, int button = 1) const
    {
        run("xdotool", {"mousemove", "--window", window, QString::number(x), QString::number(y)});
        testutil::spin(100);
        run("xdotool", {"click", QString::number(button)});
    }
    void key(const QString& keys) const { run("xdotool", {"key", keys}); }
    void type(const QString& text) const { run("xdotool", {"type", "--delay", "20", text}); }
    bool windowNamed(const QString& title) const
    {
        return !run("xdotool", {"search", "--onlyvisible", "--name", title}).trimmed().isEmpty();
    }

    // The whole screen as a numbered step of the run, kept under the build folder.
    QString screenshot(const QString& step) const
    {
        static int counter = 0;
        const QString dir = testutil::buildDir() + "/acceptance";
        QDir().mkpath(dir);
        const QString file = QString("%1/%2-%3-%4.png").arg(dir).arg(++counter, 2, 10, QChar('0')).arg(name, step);
        run("import", {"-window", "root", file});
        return file;
    }

    const QString name;
    std::unique_ptr<AppProcess> app;

private:
    QString m_root;
    QStringList m_prefix;
};

// One pixel of a screenshot.
inline QRgb pixelOf(const QString& file, QPoint at)
{
    const QImage image(file);
    return image.valid(at) ? image.pixel(at) : QRgb(0);
}

// The number of pixels that differ between two screenshots (-1 when they cannot be compared).
inline qint64 differingPixels(const QString& a, const QString& b)
{
    return testutil::differingPixels(a, b);
}
