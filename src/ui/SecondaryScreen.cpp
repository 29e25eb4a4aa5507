/*
 * Builds the frame that every secondary screen shares: a vertical layout holding the header row
 * (back button, then the title stretched to fill), a divider, and a body layout that takes all
 * spare height. The back button and a bare Escape both emit backPressed(). Extra header widgets
 * are appended after the title, so they sit at the trailing end.
 */
#include "ui/SecondaryScreen.h"

#include "ui/GlassBackButton.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

SecondaryScreen::SecondaryScreen(const QString& title, QWidget* parent)
    : QWidget(parent), m_back(new GlassBackButton({}, this)), m_title(new QLabel(title, this))
{
    m_back->setAction([this] { emit backPressed(); });
    // Plain text, so a title containing markup characters is shown literally instead of being
    // parsed as rich text.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(style::systemFont(16, QFont::Bold));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_header = new QHBoxLayout;
    m_header->setContentsMargins(16, 14, 16, 14);
    m_header->setSpacing(12);
    m_header->addWidget(m_back);
    // Stretch factor 1 lets the title take the row's spare width, which pushes any later header
    // widgets to the far end.
    m_header->addWidget(m_title, 1);
    layout->addLayout(m_header);
    layout->addWidget(new PanelDivider(this));
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(0);
    layout->addLayout(m_body, 1);
}

void SecondaryScreen::addHeaderWidget(QWidget* w)
{
    m_header->addWidget(w);
}

void SecondaryScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), panelstyle::background());
}

void SecondaryScreen::keyPressEvent(QKeyEvent* e)
{
    // Only Escape with no modifiers counts; Escape with any modifier goes on to the base class
    // like every other key.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        emit backPressed();
        return;
    }
    QWidget::keyPressEvent(e);
}
