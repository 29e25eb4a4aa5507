#include "arrival/FlashPanel.h"

#include "effects/FrameClock.h"
#include "platform/desktop/OverlayWindow.h"
#include "platform/desktop/X11.h"
#include "platform/desktop/X11FrameFence.h"

#include <QBackingStore>
#include <QImage>
#include <QPaintEvent>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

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
    // Qt asks each widget shown for a repaint of all of it on a later turn of the loop, also
    // when the window's first exposure has painted everything already: the second full paint
    // of a full-screen panel (and its transfer to the display server) would delay the first
    // frame. Those requests were posted by now.
    m_showRepaintsDue = true;
    installEventFilter(this);
    const QList<QWidget*> widgets = findChildren<QWidget*>();
    for (QWidget* w : widgets)
        w->installEventFilter(this);
}

void FlashPanel::paintEvent(QPaintEvent* event)
{
    if (!m_showRepaintsDue || !(QRegion(rect()) - event->region()).isEmpty())
        return;
    m_showRepaintsDue = false;
    m_dropShowRepaints = true;
    // Queued behind the requests of the show: once they are gone, nothing more is dropped.
    QPointer<FlashPanel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            self->m_dropShowRepaints = false;
            self->removeEventFilter(self);
            const QList<QWidget*> widgets = self->findChildren<QWidget*>();
            for (QWidget* w : widgets)
                w->removeEventFilter(self);
        },
        Qt::QueuedConnection);
}

bool FlashPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::UpdateLater && m_dropShowRepaints)
        return true;
    return QWidget::eventFilter(watched, event);
}

void FlashPanel::hideEvent(QHideEvent*)
{
    m_keepAbove.stop();
    m_showRepaintsDue = m_dropShowRepaints = false;
}

namespace {

struct PixelSpan {
    unsigned char* begin = nullptr;
    std::size_t length = 0;
};

constexpr std::size_t kPage = 4096;

// Maps every page of span writable: in one call where the kernel can (Linux 5.14 and later),
// then one write per page that keeps its byte, which also maps what the call left out (or
// everything, on an older kernel) and the page tables of a virtual machine's host.
void mapPages(PixelSpan span)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto begin = reinterpret_cast<std::uintptr_t>(span.begin);
    const std::uintptr_t first = begin & ~(kPage - 1);
    if (madvise(reinterpret_cast<void*>(first), begin + span.length - first, MADV_POPULATE_WRITE) != 0
        && errno != EINVAL)
        return; // not memory that can be mapped so (the touch below would fail the same way)
#endif
    const auto touch = [](unsigned char& byte) {
        std::atomic_ref<unsigned char>(byte).fetch_or(0, std::memory_order_relaxed);
    };
    for (std::size_t at = 0; at < span.length; at += kPage)
        touch(span.begin[at]);
    if (span.length > 0)
        touch(span.begin[span.length - 1]); // the last page, when the span starts inside one
}

// The pixels of a sized store, hinted for 2 MiB pages.
PixelSpan storePixels(QBackingStore* store)
{
    QPaintDevice* device = store->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return {};
    auto* image = static_cast<QImage*>(device);
    PixelSpan span{image->bits(), std::size_t(image->sizeInBytes())};
#if defined(__linux__)
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(span.begin);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + span.length) & ~(huge - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    return span;
}

} // namespace

void FlashPanel::prepareStores(const QList<FlashPanel*>& panels)
{
    QList<PixelSpan> spans;
    std::size_t bytes = 0;
    for (FlashPanel* panel : panels) {
        QBackingStore* store = panel ? panel->backingStore() : nullptr;
        if (!store || panel->size().isEmpty())
            continue;
        store->resize(panel->size());
        store->beginPaint(QRegion()); // nothing painted: no pixel touched yet
        const PixelSpan span = storePixels(store);
        store->endPaint();
        if (span.length > 0) {
            spans.append(span);
            bytes += span.length;
        }
    }
    if (spans.isEmpty())
        return;
    // Equal shares of all the stores' pages, one per thread (this one included), at least
    // 8 MiB each, on at most 4 threads (more only wait longer for a processor when the
    // machine is busy).
    constexpr std::size_t minShare = std::size_t(8) << 20;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::clamp<std::size_t>(bytes / minShare, 1, std::min<std::size_t>(cores, 4));
    const std::size_t share = (bytes / workers + kPage - 1) & ~(kPage - 1);
    std::vector<std::vector<PixelSpan>> shares(workers);
    std::size_t filled = 0;
    std::size_t worker = 0;
    for (PixelSpan span : std::as_const(spans)) {
        while (span.length > 0) {
            const std::size_t n = std::min(span.length, share - filled);
            shares[worker].push_back(PixelSpan{span.begin, n});
            span.begin += n;
            span.length -= n;
            filled += n;
            if (filled == share && worker + 1 < shares.size()) {
                ++worker;
                filled = 0;
            }
        }
    }
    const auto run = [](const std::vector<PixelSpan>& list) {
        for (const PixelSpan& span : list)
            mapPages(span);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < shares.size(); ++i) {
        try {
            threads.emplace_back(run, shares[i]);
        } catch (const std::system_error&) {
            run(shares[i]); // no thread to be had: here, then
        }
    }
    run(shares[0]);
    for (std::thread& t : threads)
        t.join();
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
