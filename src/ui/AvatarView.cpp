/*
 * Draws a circular avatar: the loaded image cropped to the circle, or a tinted disk with initials,
 * plus an optional ring. setAddress() checks the address and, when it is valid, shows the spinner
 * and restarts a settle timer. When that timer fires, fetch() asks the loader for the latest
 * address, and a generation counter drops answers for addresses set since. The phase drives both
 * the spinner and painting, and phaseChanged reports each change.
 */
#include "ui/AvatarView.h"

#include "services/AvatarLoader.h"
#include "ui/ProgressSpinner.h"
#include "ui/Style.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <qcoro/qcorotask.h>

AvatarView::AvatarView(int diameter, AvatarLoader* loader, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_loader(loader ? loader : AvatarLoader::shared())
    , m_initials(QStringLiteral("?"))
    , m_settle(new QTimer(this))
    , m_spinner(new ProgressSpinner(Qt::white, qMax(12, diameter / 4), this))
{
    setFixedSize(diameter, diameter);
    m_spinner->move((diameter - m_spinner->width()) / 2, (diameter - m_spinner->height()) / 2);
    m_spinner->hide();
    m_settle->setSingleShot(true);
    // Each setAddress() restarts the timer, so only the last address set within kSettleMs is
    // fetched.
    m_settle->setInterval(kSettleMs);
    connect(m_settle, &QTimer::timeout, this, &AvatarView::fetch);
}

QString AvatarView::initialOf(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("?");
    // One character as the person sees it (a surrogate pair stays whole).
    const int n = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(n).toUpper();
}

void AvatarView::setInitials(const QString& initials)
{
    if (initials == m_initials)
        return;
    m_initials = initials;
    update();
}

void AvatarView::setRing(const QColor& color, qreal width)
{
    m_ringColor = color;
    m_ringWidth = width;
    update();
}

void AvatarView::setAddress(const QString& address)
{
    // The same address is fetched again only while in the placeholder phase, so a failed load can
    // be retried.
    if (address == m_address && m_phase != Phase::placeholder)
        return;
    m_address = address;
    // The new generation makes a fetch that is still pending obsolete at once, before the timer
    // fires.
    ++m_generation;
    m_image = QImage();
    const QUrl url(address, QUrl::StrictMode);
    // Empty or invalid addresses go straight to the placeholder with no fetch.
    if (address.isEmpty() || !url.isValid()) {
        m_settle->stop();
        setPhase(Phase::placeholder);
        return;
    }
    setPhase(Phase::loading);
    m_settle->start();
}

void AvatarView::fetch()
{
    // Without a loader the initials stay.
    if (!m_loader) {
        setPhase(Phase::placeholder);
        return;
    }
    const quint64 generation = m_generation;
    // The answer can come after the widget is gone; the guarded pointer turns it into a no-op.
    QPointer<AvatarView> self(this);
    auto loading = m_loader->load(QUrl(m_address, QUrl::StrictMode));
    loading.then([self, generation](const AvatarResult& result) {
        // An answer for an address typed over meanwhile is dropped.
        if (!self || self->m_generation != generation)
            return;
        if (result.ok()) {
            self->m_image = result.image;
            self->setPhase(Phase::loaded);
        } else {
            self->setPhase(Phase::placeholder);
        }
    });
}

void AvatarView::setPhase(Phase phase)
{
    // The spinner and a repaint follow every call, but phaseChanged only a real change.
    m_spinner->setVisible(phase == Phase::loading);
    if (phase == m_phase) {
        update();
        return;
    }
    m_phase = phase;
    update();
    emit phaseChanged(phase);
}

void AvatarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(0, 0, m_diameter, m_diameter);
    QPainterPath circle;
    circle.addEllipse(frame);
    p.setClipPath(circle);
    if (m_phase == Phase::loaded && !m_image.isNull()) {
        // Fill the circle, aspect kept, the overflow cropped.
        const QSizeF s = QSizeF(m_image.size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(frame.center().x() - s.width() / 2, frame.center().y() - s.height() / 2, s.width(), s.height());
        p.drawImage(target, m_image);
    } else {
        // Loading and placeholder both draw the tinted disk; only the placeholder adds the
        // initials.
        p.fillPath(circle, style::withOpacity(style::blue(), 0.3));
        if (m_phase == Phase::placeholder) {
            p.setPen(style::primaryText());
            p.setFont(style::systemFont(m_diameter * 0.4, QFont::Bold));
            p.drawText(frame, Qt::AlignCenter, m_initials);
        }
    }
    // Clipping is off so the ring is not cut by the circle.
    p.setClipping(false);
    if (m_ringWidth > 0) {
        p.setPen(QPen(m_ringColor, m_ringWidth));
        p.setBrush(Qt::NoBrush);
        // Inset by half the pen width so the stroke stays inside: width 2 on a diameter of 40
        // draws the ellipse from 1 to 39.
        p.drawEllipse(frame.adjusted(m_ringWidth / 2, m_ringWidth / 2, -m_ringWidth / 2, -m_ringWidth / 2));
    }
}
