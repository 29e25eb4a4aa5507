#pragma once
// Keeps this process's clock (`serverclock`) on the database's: measures it at the start and
// then every `clock_measure_seconds`, from a few round trips on the server's own link, against
// the monotonic clock. A measurement logs a step of this machine's clock (which changes no
// server time) and a move of the database's (which server times follow).
#include "Pg.h"

#include <QObject>

#include <optional>

class DbClock : public QObject {
public:
    DbClock(Pg& pg, double intervalSeconds, QObject* parent = nullptr)
        : QObject(parent), m_pg(pg), m_intervalMs(int(intervalSeconds * 1000))
    {
    }

    // Measures now and every interval from then on.
    void follow();

private:
    // Takes the database's clock from a few round trips.
    void measure();

    static constexpr int kSamples = 5;
    static constexpr qint64 kStepMicros = 1000000;

    Pg& m_pg;
    int m_intervalMs;
    std::optional<qint64> m_machineOffset; // this machine's clock less the monotonic one, last time
};
