#pragma once
// The application's version, as the build gives it (the CMake project version).
#include <QString>

QString applicationVersion();
