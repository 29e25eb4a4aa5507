#include "arrival/FlashPanel.h"

#include "platform/desktop/OverlayWindow.h"

#include <QScreen>

FlashPanel::FlashPanel(QScreen* screen) : QWidget(nullptr), m_screen(screen)
{
    setWindowTitle(QStringLiteral("Brelvo flash"));
    overlay::prepare(this, screen);
}

void FlashPanel::setContentView(QWidget* view)
{
    if (m_content)
        m_content->deleteLater();
    m_content = view;
    if (view) {
        view->setParent(this);
        view->setGeometry(rect());
        view->show();
    }
}

void FlashPanel::resizeEvent(QResizeEvent*)
{
    if (m_content)
        m_content->setGeometry(rect());
}
