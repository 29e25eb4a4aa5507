#pragma once
// An avatar in a circle: the image at an address (loaded through the one AvatarLoader,
// scaled to fill and cropped by the circle), a spinner while it loads, and otherwise the
// initials on a pale blue circle.
#include <QImage>
#include <QPointer>
#include <QWidget>

class AvatarLoader;
class ProgressSpinner;
class QTimer;

class AvatarView : public QWidget {
    Q_OBJECT
public:
    enum class Phase { placeholder, loading, loaded };
    // Typing is given this long to settle before an address is fetched.
    static constexpr int kSettleMs = 300;

    // `loader` null: AvatarLoader::shared().
    explicit AvatarView(int diameter, AvatarLoader* loader = nullptr, QWidget* parent = nullptr);

    // The address as typed; an empty one, or one that does not parse, shows the initials.
    void setAddress(const QString& address);
    void setInitials(const QString& initials);
    // Line around the circle (none when the width is 0).
    void setRing(const QColor& color, qreal width);

    Phase phase() const { return m_phase; }
    const QString& initials() const { return m_initials; }
    const QImage& image() const { return m_image; }

    // The first character of a name, upper-cased, or "?" for an empty name.
    static QString initialOf(const QString& name);

signals:
    void phaseChanged(AvatarView::Phase phase);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void fetch();
    void setPhase(Phase phase);

    int m_diameter;
    QPointer<AvatarLoader> m_loader;
    QString m_address;
    QString m_initials;
    QImage m_image;
    Phase m_phase = Phase::placeholder;
    quint64 m_generation = 0;
    QTimer* m_settle;
    ProgressSpinner* m_spinner;
    QColor m_ringColor;
    qreal m_ringWidth = 0;
};
