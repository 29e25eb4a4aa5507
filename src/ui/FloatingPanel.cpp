/*
 * Builds the panel window around a FloatingView, takes ownership of the model by reparenting it to
 * the window, and places the window near the primary screen's top-right corner. present()
 * positions, shows, activates and raises the window, then positions it once more from a zero-delay
 * timer. The QPointer in that timer skips the second move if the panel, which deletes itself on
 * close, is gone before the timer fires.
 */
#include "ui/FloatingPanel.h"

#include "cloud/FloatingPanelModel.h"
#include "platform/desktop/FloatingWindow.h"
#include "ui/FloatingView.h"

#include <QGuiApplication>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QTimer>

FloatingPanel::FloatingPanel(FloatingPanelModel* model, QWidget* parent)
    : QWidget(parent), m_model(model), m_view(new FloatingView(model, this))
{
    m_model->setParent(this);
    setWindowTitle(QStringLiteral("Brelvo"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kSize, kSize);
    floatingwindow::prepare(this);
    // Without translucency blending, the corners of the square window would show, so an elliptical
    // mask cuts it to the circle; usesShapeMask() reports whether this mask is set.
    if (!floatingwindow::blendsTranslucency())
        setMask(QRegion(rect(), QRegion::Ellipse));
    connect(m_view, &FloatingView::quitRequested, this, &FloatingPanel::quitRequested);
}

QPoint FloatingPanel::placement(const std::optional<QRect>& screen)
{
    if (!screen)
        return QPoint(250, 200);
    // 50 px inside the right edge, 100 px below the top edge, for a 100 x 100 panel.
    return screen->topLeft() + QPoint(screen->width() - 150, 100);
}

void FloatingPanel::positionFloatingPanel()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    move(placement(screen ? std::optional<QRect>(screen->geometry()) : std::nullopt));
}

void FloatingPanel::present()
{
    positionFloatingPanel();
    show();
    activateWindow();
    raise();
    QPointer<FloatingPanel> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->positionFloatingPanel();
    });
}
