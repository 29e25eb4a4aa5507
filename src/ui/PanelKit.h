#pragma once
// Small pieces the panel's screens share: plain-text labels whose colour follows the
// appearance, symbols, dividers, cards, hover rows, round symbol buttons, the switch, the
// empty and loading states of the tabs.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class ProgressSpinner;
class QLineEdit;
class QScrollArea;

namespace panel {

using ColorFn = std::function<QColor()>;

// Fills of the current appearance (the others are in PanelStyle.h).
QColor cardFill();           // gray 0.15, or gray 0.95
QColor fieldFill();          // white 10 %, or black 5 %

// A label that shows its text as plain text in the system font, its colour chosen afresh
// whenever the appearance changes.
class TextLabel : public QLabel {
    Q_OBJECT
public:
    TextLabel(const QString& text, qreal size, QFont::Weight weight = QFont::Normal, ColorFn color = {},
              QWidget* parent = nullptr);
    void setColor(ColorFn color);
    QColor color() const;
    // At most `lines` lines, the rest cut off (0: no limit, wrapping).
    void setMaxLines(int lines);

protected:
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

private:
    void applyColor();
    ColorFn m_color;
    int m_maxLines = 0;
};

// A symbol in a colour chosen at each paint, centred in its box.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& name, qreal size, ColorFn color, QWidget* parent = nullptr);
    void setSymbol(const QString& name);
    void setColor(ColorFn color);
    const QString& symbol() const { return m_name; }
    QColor color() const { return m_color ? m_color() : QColor(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_name;
    qreal m_size;
    ColorFn m_color;
};

// A widget on a rounded rectangle of one fill (none when the function gives an invalid colour).
class RoundedBox : public QWidget {
    Q_OBJECT
public:
    RoundedBox(qreal radius, ColorFn fill, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal m_radius;
    ColorFn m_fill;
};

// A row tinted with the hover fill while the pointer is over it (fading in and out over
// fadeMs), the whole rectangle its hover area. Clicking anywhere emits clicked().
class HoverRow : public QWidget {
    Q_OBJECT
public:
    HoverRow(qreal radius, int fadeMs, QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }
    // 0 unhovered .. 1 hovered, following the fade.
    qreal hoverLevel() const { return m_level; }
    // The fill at the current level (may be overridden by rows that are marked).
    virtual QColor fillColor() const;
    // A row that does something when clicked: a Tab stop that Return, Enter and Space (and a
    // screen reader's press) click, told to a screen reader as a button named `name`.
    void makeActivatable(const QString& name);

signals:
    void hoveredChanged(bool hovered);
    void clicked();

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void setHovered(bool hovered);

    qreal m_radius;

private:
    bool m_hovered = false;
    bool m_pressed = false;
    qreal m_level = 0;
    QVariantAnimation m_fade;
};

// A plain button: a symbol in `symbolColor` on a circle of `fill`, its hit area the circle.
class CircleButton : public QAbstractButton {
    Q_OBJECT
public:
    CircleButton(const QString& symbol, int diameter, qreal symbolSize, ColorFn fill, ColorFn symbolColor,
                 QWidget* parent = nullptr);
    // Opacity of the whole button.
    void setOpacity(qreal opacity);
    qreal opacity() const { return m_opacity; }
    void setFill(ColorFn fill);
    QColor fill() const { return m_fill(); }
    const QString& symbol() const { return m_symbol; }

protected:
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent*) override;

private:
    QString m_symbol;
    qreal m_symbolSize;
    ColorFn m_fill;
    ColorFn m_symbolColor;
    qreal m_opacity = 1;
};

// A switch-style toggle tinted blue, with a label of a title and an optional caption on its
// left; the whole row toggles it.
class SwitchRow : public QAbstractButton {
    Q_OBJECT
public:
    SwitchRow(const QString& title, const QString& caption, QWidget* parent = nullptr);
    TextLabel* titleLabel() const { return m_title; }
    TextLabel* captionLabel() const { return m_caption; }
    // The knob's area, right-aligned.
    QRect switchRect() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    TextLabel* m_title;
    TextLabel* m_caption;
};

// The shared look of the panel's text fields: a faint fill, a thin border, rounded corners;
// text the program puts in shows from its start (showTextFromStart).
void styleTextField(QLineEdit* field);
// Whenever the text changes while the field has no focus, it is shown from its first
// character (a long address opens as "https://...", not scrolled to its end).
void showTextFromStart(QLineEdit* field);

// Whether w shows a focus ring: it has the focus and got it from the keyboard (Tab, Backtab,
// a shortcut), not from a click, the window opening or a neighbour being disabled.
bool showsFocusRing(const QWidget* w);
// Starts noting how widgets get the focus (a widget that draws rings calls it when made).
void watchFocusReasons();

// A dialog of a fixed size: a title and a close button in its frame, nothing to maximise.
void fixedDialogFrame(QWidget* dialog);
// Fixes a laid-out dialog at its natural size, at least `minWidth` wide (wrapped texts
// included), and gives it the frame above.
void fixDialogSize(QWidget* dialog, int minWidth);

// A vertical scroll area with a clear background and a slim bar shown while it overflows.
// It is no Tab stop of its own; a control reached by Tab is scrolled into sight.
QScrollArea* makeScrollArea(QWidget* content);

// A pop-up picker for a scrolling page: the wheel over it scrolls the page and changes
// nothing unless it has the focus. It wears the panel's field look.
class PickerBox : public QComboBox {
    Q_OBJECT
public:
    explicit PickerBox(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void applyLook();
    bool m_applying = false;
};

// The look of a small bordered button on a card (a thin outline, the primary text).
void styleSmallButton(QAbstractButton* button);

// The empty state of a tab: a 48-point symbol, a title and a centred hint.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(const QString& symbol, const QString& title, const QString& hint, QWidget* parent = nullptr);
    TextLabel* titleLabel() const { return m_title; }
    TextLabel* hintLabel() const { return m_hint; }

private:
    TextLabel* m_title;
    TextLabel* m_hint;
};

// A progress indicator in the primary colour, centred in all the space offered.
class LoadingState : public QWidget {
    Q_OBJECT
public:
    explicit LoadingState(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* e) override;

private:
    ProgressSpinner* m_spinner;
};

// The avatar of a list row: a 40-point circle on a diagonal gradient from `from` (top
// leading) to `to`, with the first character of the name upper-cased in bold white.
class InitialBadge : public QWidget {
    Q_OBJECT
public:
    InitialBadge(const QString& name, ColorFn from, ColorFn to, QWidget* parent = nullptr);
    const QString& initial() const { return m_initial; }
    // The first character of name upper-cased, empty for an empty name.
    static QString initialOf(const QString& name);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_initial;
    ColorFn m_from;
    ColorFn m_to;
};

} // namespace panel
