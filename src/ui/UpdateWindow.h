#pragma once
// The update check's own small window: what the last check found (no feed configured, or
// which feed it opened and whether that worked). One window, raised again by every check.
#include <QDialog>

class QLabel;
class QPushButton;

class UpdateWindow : public QDialog {
    Q_OBJECT
public:
    static inline const QString kTitle = QStringLiteral("Software Update");

    explicit UpdateWindow(QWidget* parent = nullptr);

    void setMessage(const QString& message);
    QString message() const;

    // Shows the one window of the program with message (made on first use).
    static UpdateWindow* present(const QString& message);

private:
    QLabel* m_message;
    QPushButton* m_ok;
};
