#pragma once
// A change of what part of a window shows, eased: a picture of what was there fades out over
// the widgets that replace it while they fade in. The picture takes no input, so the new
// widgets answer at once; once the fade ends nothing of it is left (no effect, no timer).
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QVariantAnimation;

class CrossFade : public QWidget {
    Q_OBJECT
public:
    explicit CrossFade(QWidget* parent);

    // Takes the picture of `leaving` (children of the parent) inside `area` (the parent's
    // coordinates). A fade still running ends first.
    void capture(const QList<QWidget*>& leaving, const QRect& area);
    // Fades the picture out and `incoming` in over `ms`, ease-in-out.
    void start(const QList<QWidget*>& incoming, int ms);
    // Ends the fade at once: the new widgets drawn plainly, the picture gone.
    void finish();

    bool isRunning() const;
    QVariantAnimation* animation() const { return m_anim; }
    // 0 .. 1 through the fade (eased); 1 when none runs.
    qreal progress() const { return m_progress; }
    // The opacity a widget coming in is drawn at now (1 when it is not coming in).
    qreal incomingOpacity(const QWidget* w) const;
    const QPixmap& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void apply(qreal progress);

    QVariantAnimation* m_anim;
    QPixmap m_picture;
    QList<QPointer<QWidget>> m_incoming;
    qreal m_progress = 1;
};
