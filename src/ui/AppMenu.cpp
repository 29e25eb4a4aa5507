#include "ui/AppMenu.h"

#include "ui/PlaceholderView.h"
#include "ui/ToastOverlay.h"

#include <QVBoxLayout>

AppMenu::AppMenu(QWidget* parent) : QWidget(parent)
{
    setFixedSize(280, 400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new PlaceholderView(QStringLiteral("person.2"), tr("Friends"),
                                          tr("Your friends will appear here."), this));
    m_toasts = new ToastOverlay(this, nullptr);
}
