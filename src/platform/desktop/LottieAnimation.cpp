/*
 * Loads Lottie JSON from the application's resources through one process-wide cache, wraps each
 * parsed rlottie animation in a LottieAnimation, and plays it in a widget that an outside clock
 * drives. The cache keeps the raw bytes per name, and each request parses a new rlottie animation
 * from them. The view only records which frame to show, through play(), showTime() or advanceTo().
 * paintEvent renders that frame into a cached image, and it renders again only when the frame or
 * the widget's pixel size has changed.
 */
#include "platform/desktop/LottieAnimation.h"

#include <QFile>
#include <QPaintEvent>
#include <QPainter>

#include <rlottie.h>

#include <cmath>

LottieAnimation::LottieAnimation(std::unique_ptr<rlottie::Animation> animation)
    : m_animation(std::move(animation))
{
}

LottieAnimation::~LottieAnimation() = default;

double LottieAnimation::frameRate() const
{
    const double r = m_animation->frameRate();
    // A zero or negative rate in the file falls back to 30 fps, so duration() never divides by it
    // and frameAt() never maps every time to frame 0.
    return r > 0 ? r : 30.0;
}

int LottieAnimation::totalFrames() const
{
    return int(m_animation->totalFrame());
}

double LottieAnimation::duration() const
{
    // For example, 90 frames at 30 fps give 3.0 seconds.
    return totalFrames() / frameRate();
}

QSize LottieAnimation::size() const
{
    size_t w = 0, h = 0;
    m_animation->size(w, h);
    return QSize(int(w), int(h));
}

void LottieAnimation::render(int frame, QImage& image)
{
    if (image.isNull())
        return;
    // rlottie writes straight into the image's pixel buffer, with bytesPerLine as the row stride,
    // so the buffer must already be premultiplied ARGB32.
    Q_ASSERT(image.format() == QImage::Format_ARGB32_Premultiplied);
    rlottie::Surface surface(reinterpret_cast<uint32_t*>(image.bits()), size_t(image.width()),
                             size_t(image.height()), size_t(image.bytesPerLine()));
    m_animation->renderSync(size_t(std::max(0, frame)), surface, true);
}

LottieAnimationCache& LottieAnimationCache::shared()
{
    static LottieAnimationCache cache;
    return cache;
}

std::unique_ptr<LottieAnimation> LottieAnimationCache::animation(const QString& name)
{
    auto it = m_data.find(name);
    if (it == m_data.end()) {
        // Only our own resources: the name is a plain resource name, never a path.
        QByteArray data;
        if (!name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1String(".."))) {
            QFile file(QStringLiteral(":/animations/%1.json").arg(name));
            if (file.open(QIODevice::ReadOnly))
                data = file.readAll();
        }
        // A name that is missing or refused is stored as empty data, so later requests skip the
        // file read and return nullptr at once.
        it = m_data.insert(name, data);
    }
    if (it->isEmpty())
        return nullptr;
    // rlottie keeps the parsed composition in its own cache under this key, so every
    // further player of the same name shares it.
    auto a = rlottie::Animation::loadFromData(it->toStdString(), "brelvo:" + name.toStdString(),
                                              std::string(), true);
    // Refusing zero-frame animations keeps frameAt() from taking a modulo or clamp by zero frames.
    if (!a || a->totalFrame() == 0)
        return nullptr;
    return std::make_unique<LottieAnimation>(std::move(a));
}

LottieAnimationView::LottieAnimationView(std::unique_ptr<LottieAnimation> animation, QWidget* parent)
    : QWidget(parent), m_animation(std::move(animation))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
}

LottieAnimationView::~LottieAnimationView() = default;

void LottieAnimationView::play(LoopMode mode)
{
    m_mode = mode;
    if (!m_animation)
        return;
    m_playing = true;
    // Playing always restarts from frame 0, because advanceTo() takes seconds measured from this
    // call.
    m_frame = 0;
    update();
}

void LottieAnimationView::stop()
{
    m_playing = false;
}

void LottieAnimationView::showTime(double seconds)
{
    m_playing = false;
    if (!m_animation)
        return;
    m_frame = frameAt(seconds);
    update();
}

bool LottieAnimationView::advanceTo(double seconds)
{
    if (!m_playing || !m_animation)
        return false;
    const int f = frameAt(seconds);
    // The frame still moves to the clamped last one. For example, with 60 frames at 30 fps,
    // advanceTo(2.5) gives frame 75, clamped to 59, and playing stops.
    if (m_mode == LoopMode::playOnce && seconds >= m_animation->duration())
        m_playing = false;
    if (f == m_frame)
        return false;
    m_frame = f;
    update();
    return true;
}

int LottieAnimationView::frameAt(double seconds) const
{
    const int total = m_animation->totalFrames();
    const int f = int(std::floor(seconds * m_animation->frameRate()));
    // This wraps in both directions. With 60 frames, 75 becomes 15 and -1 becomes 59.
    if (m_mode == LoopMode::loop)
        return ((f % total) + total) % total;
    return std::clamp(f, 0, total - 1);
}

void LottieAnimationView::resizeEvent(QResizeEvent*)
{
    // Dropping the image makes the next paintEvent allocate one at the new pixel size and render
    // again.
    m_image = QImage();
    m_rendered = -1;
}

void LottieAnimationView::paintEvent(QPaintEvent* event)
{
    if (!m_animation || m_frame < 0 || width() <= 0 || height() <= 0)
        return;
    const qreal dpr = devicePixelRatioF();
    // This is the size in device pixels, so a 100×100 widget at ratio 2.0 renders at 200×200. The
    // image's own ratio makes it draw back at 100×100.
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (m_image.size() != pixels) {
        m_image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_image.setDevicePixelRatio(dpr);
        m_rendered = -1;
    }
    if (m_rendered != m_frame) {
        // The image is cleared before each render, so every frame starts from an empty transparent
        // image.
        m_image.fill(Qt::transparent);
        m_animation->render(m_frame, m_image);
        m_rendered = m_frame;
    }
    QPainter p(this);
    p.setClipRegion(event->region());
    p.drawImage(QPoint(0, 0), m_image);
}
