/*
 * Returns the version string compiled in through BRELVO_VERSION.
 */
#include "model/AppVersion.h"

QString applicationVersion()
{
    return QStringLiteral(BRELVO_VERSION);
}
