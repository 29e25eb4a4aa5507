#include "ui/SecondaryScreen.h"

#include "ui/GlassBackButton.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

SecondaryScreen::SecondaryScreen(const QString& title, QWidget* parent)
    : QWidget(parent), m_back(new GlassBackButton({}, this)), m_title(new QLabel(title, this))
{
    m_back->setAction([this] { emit backPressed(); });
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(style::systemFont(16, QFont::Bold));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 14, 16, 14);
    header->setSpacing(12);
    header->addWidget(m_back);
    header->addWidget(m_title, 1);
    layout->addLayout(header);
    layout->addWidget(new PanelDivider(this));
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(0);
    layout->addLayout(m_body, 1);
}

void SecondaryScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), panelstyle::background());
}
