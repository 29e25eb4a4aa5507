#pragma once
// The panel root of the tray window (friends, requests and pings come with their screens).
// For now a placeholder page with the toast overlay over its whole content.
#include <QWidget>

class ToastOverlay;

class AppMenu : public QWidget {
    Q_OBJECT
public:
    explicit AppMenu(QWidget* parent = nullptr);

    ToastOverlay* toastOverlay() const { return m_toasts; }

private:
    ToastOverlay* m_toasts;
};
