#pragma once
// Random sources with known draws and a canvas that records what a frame draws.
#include "effects/EffectCanvas.h"
#include "effects/EffectRandom.h"

#include <cmath>
#include <deque>
#include <string>
#include <vector>

// Every draw is a + (b - a) * u: u comes from the queue while it lasts, then from the
// fallback source when one is given, else the default.
class ScriptedRandom : public EffectRandom {
public:
    explicit ScriptedRandom(double defaultU = 0.5) : m_default(defaultU) {}
    explicit ScriptedRandom(std::shared_ptr<EffectRandom> fallback) : m_default(0.5), m_fallback(std::move(fallback)) {}
    void push(std::initializer_list<double> us) { m_queue.insert(m_queue.end(), us); }
    void setDefault(double u) { m_default = u; }
    double uniform(double a, double b) override { return a + (b - a) * next(); }
    int uniformInt(int m, int n) override
    {
        const double u = next();
        return m + std::min(n - m, int(std::floor(u * (n - m + 1))));
    }
    int draws = 0;

private:
    double next()
    {
        ++draws;
        if (m_queue.empty())
            return m_fallback ? m_fallback->uniform(0, 1) : m_default;
        const double u = m_queue.front();
        m_queue.pop_front();
        return u;
    }
    std::deque<double> m_queue;
    double m_default;
    std::shared_ptr<EffectRandom> m_fallback;
};

struct DrawOp {
    std::string kind; // "circle", "line", "rect", "ellipse", "heart"
    EffectBlendMode blend;
    double opacity;
    EffectColor color;
    std::vector<double> args;
};

class RecordingCanvas : public EffectCanvas {
public:
    std::vector<DrawOp> ops;
    void setBlendMode(EffectBlendMode mode) override { m_blend = mode; }
    void setOpacity(double opacity) override { m_opacity = opacity; }
    void fillCircle(double x, double y, double d, const EffectColor& c) override { add("circle", c, {x, y, d}); }
    void strokeLine(double x0, double y0, double x1, double y1, double w, const EffectColor& c) override
    {
        add("line", c, {x0, y0, x1, y1, w});
    }
    void fillRect(double x, double y, double w, double h, const EffectColor& c) override { add("rect", c, {x, y, w, h}); }
    void fillRotatedEllipse(double cx, double cy, double w, double h, double a, const EffectColor& c) override
    {
        add("ellipse", c, {cx, cy, w, h, a});
    }
    void drawHeart(double cx, double cy, double s, double a, const EffectColor& c) override
    {
        add("heart", c, {cx, cy, s, a});
    }

private:
    void add(const char* kind, const EffectColor& c, std::vector<double> args)
    {
        ops.push_back(DrawOp{kind, m_blend, m_opacity, c, std::move(args)});
    }
    EffectBlendMode m_blend = EffectBlendMode::plusLighter;
    double m_opacity = 1;
};

// Steps an engine for seconds of simulated time at hz frames per second, calling check
// after every update.
template <class Engine, class Check>
void runFor(Engine& engine, double seconds, double hz, Check check)
{
    const int frames = int(std::lround(seconds * hz));
    for (int i = 0; i < frames; ++i) {
        engine.update(1.0 / hz);
        check();
    }
}
