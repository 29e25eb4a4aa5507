#pragma once
// Internals of the edge glow shared by its sources: the grid's scales and the test for a
// painter whose target image can be written directly.
#include <QtGlobal>

class QImage;
class QPainter;

namespace edgeflash::glow {

constexpr int kAngleSteps = 1024;
constexpr int kChannelScale = 64; // grid channels hold value x 64 (0..16320)

// The image the painter draws straight into, when pixels can be written into it directly:
// premultiplied ARGB32 or RGB32 (then *opaque), with the painter scaling by exactly dpr.
// Else null.
QImage* directTarget(QPainter& p, qreal dpr, bool* opaque);

} // namespace edgeflash::glow
