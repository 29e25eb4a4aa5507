#pragma once
#include <QList>
#include <QString>

// Prints the indexed-query table for each collection size; non-zero when the store and the
// raw table disagree on a result.
int runQueryBench(const QString& workDir, const QList<int>& sizes);
