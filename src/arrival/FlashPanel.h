#pragma once
// One flash panel: a borderless, translucent window over a whole screen that takes clicks
// but never the keyboard focus, hosting one flash view.
#include <QList>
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

    // The flash view filling the panel (owned by it).
    void setContentView(QWidget* view);
    QWidget* contentView() const { return m_content; }
    // Asked before each return to the top of the stacking order; a panel never goes back
    // above other windows while it answers false (a screen locker is up).
    void setRaiseAllowed(std::function<bool()> allowed) { m_raiseAllowed = std::move(allowed); }
    // Makes the panels' backing stores at their size before the first paint and maps every
    // page of their pixels, spread over a few threads, so that the first paint does not stop
    // on thousands of page faults (a full-screen store at 4K is 8100 pages). The pixels are
    // asked for in 2 MiB pages where the system allows. Call after the geometry is set.
    static void prepareStores(const QList<FlashPanel*>& panels);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_keepAbove;
    std::function<bool()> m_raiseAllowed;
    QPointer<QScreen> m_screen;
    QPointer<QWidget> m_content;
    // Between the show and the first paint of the whole panel: the repaints Qt asked for at
    // the show are due; after that paint they are dropped, as it drew everything.
    bool m_showRepaintsDue = false;
    bool m_dropShowRepaints = false;
};
