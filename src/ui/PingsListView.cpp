#include "ui/PingsListView.h"

PingsListView::PingsListView(PingsViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel)
{
}
