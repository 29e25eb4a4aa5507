/*
 * Appends a fixed folder and file name to the generic configuration location.
 */
#include "model/SettingsPath.h"

#include <QStandardPaths>

QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/brelvo/brelvo.ini");
}
