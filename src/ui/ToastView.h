#pragma once
// One toast: optional green symbol and the message, in a translucent capsule with a soft shadow.
#include "services/ToastManager.h"

#include <QImage>
#include <QWidget>

class ToastView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
public:
    explicit ToastView(QWidget* parent = nullptr);

    void setToast(const ToastMessage& toast);
    const ToastMessage& toast() const { return m_toast; }

    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);

    // Room around the capsule for its shadow; the capsule is rect() minus these.
    static QMargins shadowMargins();
    QRect capsuleRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    const QImage& shadow(const QSize& capsule);

    ToastMessage m_toast;
    qreal m_opacity = 1.0;
    QImage m_shadow;
    QSize m_shadowFor;
};
