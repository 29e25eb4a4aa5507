#pragma once
// Shows the toast manager's current toast over a content widget: centred at the top, 8 pixels
// below the top edge, in front of every sibling; it slides in from the top edge with a spring
// and fades, and leaves the same way with a short ease-out. It lets every click through.
#include "services/ToastManager.h"

#include <QPointer>
#include <QWidget>

class QParallelAnimationGroup;
class ToastView;

class ToastOverlay : public QWidget {
    Q_OBJECT
public:
    // Becomes a child of `content` covering it. `manager` defaults to ToastManager::shared().
    explicit ToastOverlay(QWidget* content, ToastManager* manager = nullptr);

    ToastView* toastView() const { return m_view; }
    // True while a toast is on screen or leaving.
    bool isShowingToast() const;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void onToastChanged(const std::optional<ToastMessage>& current,
                        const std::optional<ToastMessage>& previous);
    void relayout();
    QPoint shownPos() const;
    QPoint hiddenPos() const;
    void animate(bool in);

    QPointer<ToastManager> m_manager;
    ToastView* m_view;
    QParallelAnimationGroup* m_anim = nullptr;
    bool m_in = false;
};
