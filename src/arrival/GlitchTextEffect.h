#pragma once
// One line of large white type with a digital glitch: every 0.05 s it either splits the text
// into a red copy and a cyan copy displaced in opposite directions by an offset drawn from
// -5, -2, 0, 2, 5 points, or puts the copies back on the white text. The ticks come from the
// owner's frame clock: advanceTo() runs every tick that is due, so the glitch keeps time
// however the frames fall. The first tick after start() always splits.
#include "effects/EffectRandom.h"

#include <QColor>
#include <QPointF>
#include <QString>

#include <array>
#include <memory>

class GlitchTextEffect {
public:
    static constexpr double kInterval = 0.05;
    static constexpr std::array<double, 5> kOffsets = {-5, -2, 0, 2, 5};
    static constexpr double kFontSize = 40;

    explicit GlitchTextEffect(QString originalText = QString(), std::shared_ptr<EffectRandom> random = {});

    const QString& originalText() const { return m_originalText; }
    void setOriginalText(const QString& text) { m_originalText = text; }
    double randomOffset() const { return m_randomOffset; }
    bool isAnimating() const { return m_isAnimating; }

    // When shown: ticks every 0.05 s from now (seconds of the owner's clock).
    void start(double now);
    // When removed: no tick runs any more.
    void stop();
    bool isRunning() const { return m_running; }
    // Runs every tick due by now. Returns whether the drawn copies moved.
    bool advanceTo(double now);
    int ticks() const { return m_ticks; }

    // Where the coloured copies are drawn relative to the white one.
    QPointF redOffset() const;
    QPointF cyanOffset() const { return -redOffset(); }

private:
    QString m_originalText;
    std::shared_ptr<EffectRandom> m_random;
    double m_randomOffset = 0;
    bool m_isAnimating = false;
    bool m_running = false;
    double m_startedAt = 0;
    int m_ticks = 0;
};
