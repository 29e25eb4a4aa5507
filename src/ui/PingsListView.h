#pragma once
// The pings tab: the pings received today.
// (An empty list for now; the rows come with their own view.)
#include <QWidget>

class PingsViewModel;

class PingsListView : public QWidget {
    Q_OBJECT
public:
    // `viewModel` must outlive the view.
    explicit PingsListView(PingsViewModel* viewModel, QWidget* parent = nullptr);

private:
    PingsViewModel* m_viewModel;
};
