#pragma once
// A plain 280 by 400 page with a symbol, a title and one line, for screens still to come.
#include <QWidget>

class PlaceholderView : public QWidget {
    Q_OBJECT
public:
    PlaceholderView(const QString& symbol, const QString& title, const QString& line,
                    QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    QString m_symbol, m_title, m_line;
};
