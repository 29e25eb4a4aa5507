#pragma once
// Seconds a view has been shown: runs while it is shown, pauses while it is hidden, and can
// be frozen at a chosen time (still pictures, tests).
#include <QElapsedTimer>

#include <optional>

class ShownClock {
public:
    double seconds() const
    {
        if (m_frozen)
            return *m_frozen;
        return m_before + (m_running.isValid() ? double(m_running.nsecsElapsed()) / 1e9 : 0.0);
    }
    void shown() { m_running.start(); }
    void hidden()
    {
        if (m_running.isValid())
            m_before += double(m_running.nsecsElapsed()) / 1e9;
        m_running.invalidate();
    }
    void freeze(std::optional<double> at) { m_frozen = at; }
    bool isFrozen() const { return m_frozen.has_value(); }

private:
    QElapsedTimer m_running;
    double m_before = 0;
    std::optional<double> m_frozen;
};
