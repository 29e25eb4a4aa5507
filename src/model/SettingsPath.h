#pragma once
#include <QString>

// The settings file of the current profile: <XDG config home>/brelvo/brelvo.ini,
// computed afresh on every call (XDG_CONFIG_HOME separates profiles).
QString settingsFilePath();
