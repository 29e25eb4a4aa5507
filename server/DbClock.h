#pragma once
// Keeps this process's clock (`serverclock`) on the database's: measures the offset at the
// start and every minute, from a few round trips on the server's own link.
#include "Pg.h"

#include <QObject>

class DbClock : public QObject {
public:
    explicit DbClock(Pg& pg, QObject* parent = nullptr) : QObject(parent), m_pg(pg) {}

    // Measures now and every minute from then on.
    void follow();

private:
    // Takes the offset of the database's clock from a few round trips.
    void measure();

    static constexpr int kMeasureMs = 60000;
    static constexpr int kSamples = 5;

    Pg& m_pg;
};
