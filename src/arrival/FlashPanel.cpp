#include "arrival/FlashPanel.h"

#include "effects/FrameClock.h"
#include "platform/desktop/OverlayWindow.h"
#include "platform/desktop/X11.h"
#include "platform/desktop/X11FrameFence.h"

#include <QBackingStore>
#include <QScreen>

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

FlashPanel::FlashPanel(QScreen* screen) : QWidget(nullptr), m_screen(screen)
{
    setWindowTitle(QStringLiteral("Brelvo flash"));
    overlay::prepare(this, screen);
    // Windows raised while the flash is up (a full-screen player taking focus, a new
    // window) would cover it: put it back on top now and then.
    m_keepAbove.setInterval(1000);
    connect(&m_keepAbove, &QTimer::timeout, this, [this] {
        if (!m_raiseAllowed || m_raiseAllowed())
            overlay::raise(this);
    });
}

void FlashPanel::showEvent(QShowEvent*)
{
    m_keepAbove.start();
}

void FlashPanel::hideEvent(QHideEvent*)
{
    m_keepAbove.stop();
}

void FlashPanel::prepareStore()
{
    QBackingStore* store = backingStore();
    if (!store || size().isEmpty())
        return;
    store->resize(size());
    store->beginPaint(QRegion()); // nothing painted: no pixel touched yet
    QPaintDevice* device = store->paintDevice();
#if defined(__linux__)
    if (device && device->devType() == QInternal::Image) {
        const auto* image = static_cast<const QImage*>(device);
        constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
        const auto begin = reinterpret_cast<std::uintptr_t>(image->constBits());
        const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
        const std::uintptr_t last = (begin + std::uintptr_t(image->sizeInBytes())) & ~(huge - 1);
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    Q_UNUSED(device);
#endif
    store->endPaint();
}

void FlashPanel::setContentView(QWidget* view)
{
    if (m_content)
        m_content->deleteLater();
    m_content = view;
    if (view) {
        view->setParent(this);
        view->setGeometry(rect());
        view->show();
    }
}

void FlashPanel::resizeEvent(QResizeEvent*)
{
    if (m_content)
        m_content->setGeometry(rect());
}

namespace {
class ServerFence final : public FrameFence {
public:
    void mark(QWidget* window, std::function<void()> reached) override
    {
        if (!x11::whenServerHas(window, reached))
            reached();
    }
};
} // namespace

std::shared_ptr<FrameFence> displayServerFence()
{
    if (!x11::connection())
        return {};
    static const auto fence = std::make_shared<ServerFence>();
    return fence;
}
