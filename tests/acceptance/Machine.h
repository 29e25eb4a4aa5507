#pragma once
// One simulated machine of tests/support/with-machines: commands run inside it through its
// prefix, with its own X display and session bus; the real program runs there on one profile
// in a folder of the machine's own. Everything read back is what its user could see: the
// screen and the log.
#include "app/AppProcess.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

// The number of pixels that differ between two screenshots (-1 when they cannot be compared).
inline qint64 differingPixels(const QString& a, const QString& b)
{
    return testutil::differingPixels(a, b);
}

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

    // The profile's settings folder.
    QString profileDir() const { return m_root + "/config-" + name + "/brelvo"; }

    // Points the profile at a cloud server as its user would on installing: the server's
    // certificate copied into the profile, and auth.json naming the server and that file.
    ::testing::AssertionResult useCloudServer(const QString& url, const QString& caFile) const
    {
        QDir().mkpath(profileDir());
        const QString ca = profileDir() + "/server-ca.pem";
        if (!QFile::copy(caFile, ca))
            return ::testing::AssertionFailure() << "cannot copy " << caFile.toStdString();
        QFile f(profileDir() + "/auth.json");
        if (!f.open(QIODevice::WriteOnly))
            return ::testing::AssertionFailure() << "cannot write " << f.fileName().toStdString();
        f.write(QJsonDocument(QJsonObject{{"backend", "remote"}, {"server_url", url}, {"ca_file", ca}}).toJson());
        return ::testing::AssertionSuccess();
    }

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
        return windowsOf(run("xdotool", {"search", "--onlyvisible", "--class", "brelvo"}));
    }
    // The visible windows with this title.
    std::vector<MachineWindow> windowsTitled(const QString& title) const
    {
        return windowsOf(run("xdotool", {"search", "--onlyvisible", "--name", title}));
    }
    bool windowNamed(const QString& title) const { return !windowsTitled(title).empty(); }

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

    // The screen now, not kept: one of three scratch files, each overwritten by the next look
    // into the same slot.
    QString look(int slot = 0) const
    {
        const QString file = QString("%1/screen-now-%2.png").arg(m_root).arg(slot);
        run("import", {"-window", "root", file});
        return file;
    }

    // Waits until the screen is back to `calm`: what showed (a flash) has gone.
    bool backTo(const QString& calm, int ms = 30000) const
    {
        return testutil::waitUntil([&] { return differingPixels(calm, look()) < 2000; }, ms);
    }

    // Clicks, then waits until the screen has changed and holds still: the next screen has
    // come and its animation has ended.
    bool clickAndSettle(const QString& window, int x, int y, int ms = 15000) const
    {
        const QString from = look(2);
        click(window, x, y);
        if (!testutil::waitUntil([&] { return differingPixels(from, look()) > 2000; }, ms))
            return false;
        int slot = 0;
        QString last = look(slot);
        return testutil::waitUntil([&] {
            slot ^= 1;
            const QString now = look(slot);
            const bool still = differingPixels(last, now) < 100; // a text cursor may blink
            last = now;
            return still;
        }, ms);
    }

    const QString name;
    std::unique_ptr<AppProcess> app;

private:
    // The windows of xdotool's list of ids, with their places on the screen.
    std::vector<MachineWindow> windowsOf(const QString& ids) const
    {
        std::vector<MachineWindow> out;
        static const QRegularExpression re(R"(Position: (-?\d+),(-?\d+).*\n\s*Geometry: (\d+)x(\d+))");
        for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
            const auto m = re.match(run("xdotool", {"getwindowgeometry", id}));
            if (m.hasMatch())
                out.push_back({id, QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                         m.captured(4).toInt())});
        }
        return out;
    }

    QString m_root;
    QStringList m_prefix;
};

// One pixel of a screenshot.
inline QRgb pixelOf(const QString& file, QPoint at)
{
    const QImage image(file);
    return image.valid(at) ? image.pixel(at) : QRgb(0);
}

// Where a line of text shows in `area` of a screenshot, in screen pixels, read as its user
// reads it (tesseract, on the area enlarged three times with its pixels kept sharp); none when
// it is not there whole.
inline std::optional<QRect> textOn(const QString& file, const QString& phrase, const QRect& area)
{
    constexpr int kScale = 3;
    QTemporaryDir dir;
    const QString big = dir.path() + "/area.png";
    const QImage image = QImage(file).copy(area);
    if (image.isNull() || !image.scaled(image.size() * kScale, Qt::IgnoreAspectRatio, Qt::FastTransformation).save(big))
        return std::nullopt;
    QProcess ocr;
    // One thread: tesseract's OpenMP workers spin against a busy machine (40 s a call at a
    // load of 20 against 3 s alone).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OMP_THREAD_LIMIT", "1");
    ocr.setProcessEnvironment(env);
    ocr.start("tesseract", {big, "-", "tsv"});
    if (!ocr.waitForStarted()) {
        ADD_FAILURE() << "cannot run tesseract (Debian package tesseract-ocr)";
        return std::nullopt;
    }
    if (!ocr.waitForFinished(30000))
        return std::nullopt;
    // One row a word: level page block paragraph line word left top width height confidence text.
    struct Word {
        QString line, text;
        QRect box;
    };
    std::vector<Word> words;
    for (const QString& row : QString::fromUtf8(ocr.readAllStandardOutput()).split('\n')) {
        const QStringList f = row.split('\t');
        if (f.size() < 12 || f[0] != "5" || f[11].trimmed().isEmpty())
            continue;
        words.push_back({f.mid(2, 3).join('.'), f[11].trimmed(),
                         QRect(f[6].toInt(), f[7].toInt(), f[8].toInt(), f[9].toInt())});
    }
    const QStringList wanted = phrase.split(' ', Qt::SkipEmptyParts);
    for (size_t i = 0; i + wanted.size() <= words.size(); ++i) {
        QRect box;
        bool match = true;
        for (qsizetype k = 0; k < wanted.size() && match; ++k) {
            const Word& w = words[i + k];
            match = w.line == words[i].line && w.text == wanted[k];
            box |= w.box;
        }
        if (match)
            return QRect(area.topLeft() + box.topLeft() / kScale, box.size() / kScale);
    }
    return std::nullopt;
}

// The switch on the row of a label: the blue (on) or grey (off) track right of it in `area`,
// on the label's first lines (its caption below also reads as grey) and short of the scroll
// bar at the right edge, in screen pixels; none when no track is there.
inline std::optional<QRect> switchRightOf(const QString& file, const QRect& label, const QRect& area)
{
    const QImage image(file);
    QRect track;
    for (int y = label.top(); y <= label.top() + qMin(label.height(), 10); ++y)
        for (int x = label.right() + 8; x <= area.right() - 8; ++x) {
            const QRgb c = image.pixel(x, y);
            const bool blue = qBlue(c) > 200 && qRed(c) < 60 && qGreen(c) > 90 && qGreen(c) < 160;
            const bool grey = qAbs(qRed(c) - qBlue(c)) < 6 && qRed(c) >= 198 && qRed(c) <= 212;
            if (blue || grey)
                track |= QRect(x, y, 1, 1);
        }
    if (track.width() < 30 || track.width() > 44)
        return std::nullopt;
    return track;
}

