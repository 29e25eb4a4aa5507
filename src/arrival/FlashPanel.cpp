#include "arrival/FlashPanel.h"

#include "effects/FrameClock.h"
#include "platform/desktop/OverlayWindow.h"
#include "platform/desktop/X11.h"
#include "platform/desktop/X11FrameFence.h"

#include <QScreen>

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
