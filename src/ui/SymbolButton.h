#pragma once
// A plain button that is only a symbol: its name, size and colour can change with the
// hover and any other state the owner keeps (the colour function is asked at every paint).
// The colour eases between its resting and hovered values over 0.15 s.
#include <QAbstractButton>

#include <functional>

class QVariantAnimation;

class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    using ColorFn = std::function<QColor(bool hovered)>;

    SymbolButton(const QString& symbol, int symbolSize, ColorFn color, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    const QString& symbol() const { return m_symbol; }
    bool isHovered() const { return m_hovered; }
    QColor currentColor() const { return m_color(m_hovered); }
    void setFrameSize(int side);
    // How long the colour takes to ease to the hovered one and back (0.15 s unless set).
    void setHoverDuration(int ms);
    // How far the button has come in (0 gone .. 1 in full): drawn at that opacity and scaled
    // from 0.8 about its centre.
    void setPresence(qreal presence);
    qreal presence() const { return m_presence; }

    QSize sizeHint() const override;

signals:
    void hoveredChanged(bool hovered);

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void setHovered(bool hovered);

    QString m_symbol;
    int m_symbolSize;
    int m_frame;
    ColorFn m_color;
    bool m_hovered = false;
    double m_hoverPhase = 0;
    qreal m_presence = 1;
    QVariantAnimation* m_hoverAnim;
};
