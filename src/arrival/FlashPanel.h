#pragma once
// One flash panel: a borderless, translucent window over a whole screen that takes clicks
// but never the keyboard focus, hosting one flash view.
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class FrameFence;

// The fence that tells a flash view's frame clock when a frame reached the display server
// (null where there is none: then a painted frame counts as shown).
std::shared_ptr<FrameFence> displayServerFence();

class FlashPanel : public QWidget {
    Q_OBJECT
public:
    explicit FlashPanel(QScreen* screen);

    QScreen* targetScreen() const { return m_screen; }
    // The flash view filling the panel (owned by it).
    void setContentView(QWidget* view);
    QWidget* contentView() const { return m_content; }
    // Asked before each return to the top of the stacking order; a panel never goes back
    // above other windows while it answers false (a screen locker is up).
    void setRaiseAllowed(std::function<bool()> allowed) { m_raiseAllowed = std::move(allowed); }
    // Makes the window's backing store at its size before the first paint, its pixels asked
    // for in 2 MiB pages where the system allows (a full-screen store then comes in with a
    // few dozen page faults rather than thousands). Call after the geometry is set.
    void prepareStore();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_keepAbove;
    std::function<bool()> m_raiseAllowed;
    QPointer<QScreen> m_screen;
    QPointer<QWidget> m_content;
};
