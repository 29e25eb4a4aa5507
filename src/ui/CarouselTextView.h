#pragma once
// One line of a list shown in turn: every `interval` the next line slides in from the
// leading edge while the previous one slides out towards the trailing edge, both fading,
// over 0.4 s. Lines never draw outside the view. The step timer runs only while the view
// is shown, and each appearance starts from the first line; an empty list shows nothing and
// never steps.
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QVariantAnimation;

class CarouselTextView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTransitionMs = 400;

    CarouselTextView(QStringList texts, double intervalSeconds, QWidget* parent = nullptr);
    ~CarouselTextView() override;

    const QStringList& texts() const { return m_texts; }
    double interval() const { return m_interval; }
    int currentIndex() const { return m_currentIndex; }
    QString currentText() const;
    // The running step timer; null while the view is not shown.
    QTimer* timer() const { return m_timer; }
    // The running slide between two lines (null or stopped when none).
    QVariantAnimation* transition() const { return m_transition; }

    // What each firing of the timer does: the next line, animated.
    void advance();

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void stopTimer();

    QStringList m_texts;
    double m_interval;
    int m_currentIndex = 0;
    int m_previousIndex = -1;
    QPointer<QTimer> m_timer;
    QVariantAnimation* m_transition;
};
