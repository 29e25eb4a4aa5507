#include "arrival/FlashPanelManager.h"

#include "arrival/AudioManager.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashingViewWithMessage.h"
#include "arrival/EdgeGlow.h"
#include "arrival/SiriEdgeFlashView.h"
#include "effects/ClassicCard.h"
#include "effects/EffectLayer.h"
#include "platform/desktop/LottieAnimation.h"
#include "model/UserPreferences.h"
#include "platform/desktop/OverlayWindow.h"
#include "platform/desktop/ScreenLockState.h"

#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QPainter>
#include <QElapsedTimer>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int kReturnMemoryDelayMs = 500;

void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

class QtTimer final : public FlashPanelManager::Timer {
public:
    QtTimer(double seconds, std::function<void()> fire)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fire));
        m_timer.start(int(std::max(0.0, seconds) * 1000.0 + 0.5));
    }

private:
    QTimer m_timer;
};

} // namespace

FlashPanelManager::Environment FlashPanelManager::systemEnvironment()
{
    Environment env;
    env.flashStyle = [] { return UserPreferences::shared()->flashStyleRawValue(); };
    env.screens = [] { return QGuiApplication::screens(); };
    env.timers = [](double seconds, std::function<void()> fire) -> std::unique_ptr<Timer> {
        return std::make_unique<QtTimer>(seconds, std::move(fire));
    };
    env.screenLock = [] { return ScreenLockState::shared(); };
    return env;
}

double FlashPanelManager::now() const
{
    if (m_env.now)
        return m_env.now();
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

FlashPanelManager* FlashPanelManager::shared()
{
    // Created on first use and kept for the life of the process.
    static FlashPanelManager* manager =
        new FlashPanelManager(std::make_unique<AudioManager>(), systemEnvironment());
    return manager;
}

FlashPanelManager::FlashPanelManager(std::unique_ptr<AudioManager> audio, Environment env,
                                     QObject* parent)
    : QObject(parent), m_audio(std::move(audio)), m_env(std::move(env))
{
    if (!m_audio)
        m_audio = std::make_unique<AudioManager>();
    watchScreenLock();
}

bool FlashPanelManager::screenObscured() const
{
    const ScreenLockState* lock = m_env.screenLock ? m_env.screenLock() : nullptr;
    return lock && lock->isObscured();
}

void FlashPanelManager::watchScreenLock()
{
    // The installed state may be replaced (the presence sources come up after us).
    ScreenLockState* lock = m_env.screenLock ? m_env.screenLock() : nullptr;
    if (lock == m_watchedLock)
        return;
    disconnect(m_lockConnection);
    m_watchedLock = lock;
    if (lock)
        m_lockConnection = connect(lock, &ScreenLockState::changed, this, &FlashPanelManager::screenLockChanged);
}

void FlashPanelManager::screenLockChanged()
{
    const bool obscured = screenObscured();
    for (const auto& panel : std::as_const(m_flashPanels)) {
        if (!panel)
            continue;
        if (obscured)
            panel->hide();
        else if (m_isShowing)
            overlay::showWithoutFocus(panel);
    }
    // A timed flash nobody can see does not run out: its time waits for the unlock.
    if (obscured)
        holdDismissal();
    else if (m_isShowing)
        releaseDismissal();
}

void FlashPanelManager::holdDismissal()
{
    if (!m_dismissTimer)
        return;
    m_dismissTimer.reset();
    m_heldDismissal = std::max(0.0, m_dismissDue - now());
}

void FlashPanelManager::releaseDismissal()
{
    if (!m_heldDismissal)
        return;
    const double left = *m_heldDismissal;
    scheduleDismiss(left);
}

FlashPanelManager::~FlashPanelManager()
{
    m_dismissTimer.reset();
    for (const auto& panel : std::as_const(m_flashPanels))
        delete panel.data();
}

QList<QWidget*> FlashPanelManager::flashPanels() const
{
    QList<QWidget*> out;
    for (const auto& p : m_flashPanels) {
        if (p)
            out.append(p.data());
    }
    return out;
}

void FlashPanelManager::show(const QString& message, const QString& senderName, bool isUrgent,
                             PingEffect effect, std::optional<double> duration)
{
    // Always a later turn of the main thread's loop; dropped if the manager is gone.
    QMetaObject::invokeMethod(
        this, [=, this] { showNow(message, senderName, isUrgent, effect, duration); },
        Qt::QueuedConnection);
}

void FlashPanelManager::dismiss()
{
    QMetaObject::invokeMethod(this, [this] { dismissNow(); }, Qt::QueuedConnection);
}

void FlashPanelManager::showNow(const QString& message, const QString& senderName, bool isUrgent,
                                PingEffect effect, std::optional<double> duration)
{
    watchScreenLock();
    if (effect == PingEffect::doorKnock) {
        QPointer<AudioManager> audio = m_audio.get();
        QMetaObject::invokeMethod(
            this, [audio] { if (audio) audio->playDoorKnock(); }, Qt::QueuedConnection);
    }

    setCurrentMessage(message);
    setSenderName(senderName);
    setIsUrgent(isUrgent);
    setCurrentEffect(effect);

    if (!m_isShowing) {
        createPanels();
        setIsShowing(true);
        if (isUrgent)
            return;
        scheduleDismiss(duration.value_or(m_defaultDuration));
        return;
    }
    // A flash is up: the views follow the new content.
    if (isUrgent) {
        m_dismissTimer.reset();
        m_heldDismissal.reset();
        return;
    }
    scheduleDismiss(duration.value_or(m_defaultDuration));
}

void FlashPanelManager::dismissNow()
{
    m_dismissTimer.reset();
    m_heldDismissal.reset();
    closePanels();
    setIsShowing(false);
    setCurrentMessage(QString());
    setSenderName(QString());
    setIsUrgent(false);
    setCurrentEffect(PingEffect::none);
}

void FlashPanelManager::prepare()
{
    EffectLayer::prepareTables();
    LottieAnimationCache::shared().animation(QStringLiteral("confetti"));
    LottieAnimationCache::shared().animation(QStringLiteral("Waving"));
    QList<std::pair<QSizeF, qreal>> done;
    const QList<QScreen*> screens = m_env.screens ? m_env.screens() : QList<QScreen*>();
    for (QScreen* screen : screens) {
        if (!screen)
            continue;
        const QSizeF size = QSizeF(screen->geometry().size());
        const qreal dpr = screen->devicePixelRatio();
        if (done.contains(std::pair(size, dpr)))
            continue;
        done.append(std::pair(size, dpr));
        edgeflash::GlowMasks::forSize(size, dpr);
        if (m_env.flashStyle && m_env.flashStyle() == QLatin1String("classic")) {
            // The classic card's per-size layout is kept for the flashes that follow.
            classicflash::ClassicCard card;
            card.setLayout({size, dpr, size, true});
        }
        // A view of the screen's size, never shown, painted into a small image: the fonts,
        // the glyphs of the text and the painting code are loaded on the way.
        SiriEdgeFlashView view(nullptr, size);
        view.prepareText(QStringLiteral("Aa Bb Cc Dd Ee Ff Gg Hh Ii Jj Kk Ll Mm Nn Oo Pp Qq Rr Ss Tt Uu Vv Ww Xx Yy Zz"),
                         QStringLiteral("0123456789 !?.,'\"-:;()@&"));
        view.setAnimationTime(2.0);
        QImage sample(QSize(256, 256) * dpr, QImage::Format_ARGB32_Premultiplied);
        sample.setDevicePixelRatio(dpr);
        sample.fill(Qt::transparent);
        const QRect middle(QPoint(int(size.width() / 2) - 128, int(size.height() / 2) - 128), QSize(256, 256));
        view.render(&sample, QPoint(), QRegion(middle), QWidget::DrawChildren);
        const QRect corner(0, 0, 256, 256);
        sample.fill(Qt::transparent);
        view.render(&sample, QPoint(), QRegion(corner), QWidget::DrawChildren);
    }
}

void FlashPanelManager::prepareSoon(int delayMs)
{
    QPointer<FlashPanelManager> self(this);
    QTimer::singleShot(delayMs, this, [self] {
        if (self)
            self->prepare();
    });
}

void FlashPanelManager::closePanels()
{
    if (m_flashPanels.isEmpty())
        return;
    for (const auto& panel : std::as_const(m_flashPanels)) {
        if (!panel)
            continue;
        panel->hide();
        panel->deleteLater(); // a click on the panel may still be on the stack
    }
    m_flashPanels.clear();
    emit panelsChanged();
    returnMemorySoon();
}

void FlashPanelManager::returnMemorySoon()
{
    // The panels' full-screen buffers (backing store, effect layer) are tens of megabytes
    // each at 4K; once freed, the allocator keeps them unless told to give them back. Later,
    // when the panels are surely deleted, and only if no new flash has opened since.
    QPointer<FlashPanelManager> self(this);
    QTimer::singleShot(kReturnMemoryDelayMs, this, [self] {
        if (self && self->m_flashPanels.isEmpty())
            returnFreedMemory();
    });
}

void FlashPanelManager::createPanels()
{
    closePanels();
    const QList<QScreen*> screens = m_env.screens ? m_env.screens() : QList<QScreen*>();
    const bool obscured = screenObscured();
    QList<FlashPanel*> panels;
    for (QScreen* screen : screens)
        panels.append(static_cast<FlashPanel*>(makePanel(screen)));
    // Every screen's store at once, before any is painted.
    FlashPanel::prepareStores(panels);
    for (FlashPanel* panel : std::as_const(panels)) {
        m_flashPanels.append(panel);
        // Shown above everything, but never made the key window: the user's typing stays
        // where it was. Never over a screen locker: then it waits for the unlock.
        if (!obscured)
            overlay::showWithoutFocus(panel);
    }
    emit panelsChanged();
}

QWidget* FlashPanelManager::makePanel(QScreen* screen)
{
    auto* panel = new FlashPanel(screen);
    QPointer<FlashPanelManager> self(this);
    panel->setRaiseAllowed([self] { return self && !self->screenObscured(); });
    const QSizeF size = screen ? QSizeF(screen->geometry().size()) : QSizeF();
    // The style is read for every panel: exactly "classic" gives the classic flash, any other
    // value the edge flash.
    const QString style = m_env.flashStyle ? m_env.flashStyle() : QString();
    if (style == QLatin1String("classic"))
        panel->setContentView(new FlashingViewWithMessage(this, size));
    else
        panel->setContentView(new SiriEdgeFlashView(this, size));
    return panel;
}

void FlashPanelManager::scheduleDismiss(double seconds)
{
    m_dismissTimer.reset();
    m_heldDismissal.reset();
    if (m_isShowing && screenObscured()) {
        // Behind a locker: the count starts at the unlock.
        m_heldDismissal = std::max(0.0, seconds);
        return;
    }
    m_dismissDue = now() + seconds;
    QPointer<FlashPanelManager> self = this;
    if (m_env.timers) {
        m_dismissTimer = m_env.timers(seconds, [self] {
            if (self)
                self->dismiss();
        });
    }
}

void FlashPanelManager::setCurrentMessage(const QString& v)
{
    if (m_currentMessage == v)
        return;
    m_currentMessage = v;
    emit currentMessageChanged();
}

void FlashPanelManager::setSenderName(const QString& v)
{
    if (m_senderName == v)
        return;
    m_senderName = v;
    emit senderNameChanged();
}

void FlashPanelManager::setIsShowing(bool v)
{
    if (m_isShowing == v)
        return;
    m_isShowing = v;
    emit isShowingChanged();
}

void FlashPanelManager::setIsUrgent(bool v)
{
    if (m_isUrgent == v)
        return;
    m_isUrgent = v;
    emit isUrgentChanged();
}

void FlashPanelManager::setCurrentEffect(PingEffect v)
{
    if (m_currentEffect == v)
        return;
    m_currentEffect = v;
    emit currentEffectChanged();
}
