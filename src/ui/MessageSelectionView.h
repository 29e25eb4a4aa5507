#pragma once
// The composer for one friend: a custom one-line message and the quick messages, each sent
// silent, casual (optionally with an effect from the casual button's context menu) or
// urgent. It sends nothing itself: it reports the choice, and the panel root sends.
#include "model/Friend.h"
#include "model/PingEffect.h"
#include "model/PingUrgencyMode.h"
#include "model/PredefinedMessage.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QVariantAnimation;

// One send control of an urgency mode: the mode's symbol in its colour, on a tinted circle
// (filled and white while hovered), or bare (the custom row's icons). With an effect handler
// it offers the effect menu on a right click.
class QuickActionButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { circle, bare };

    QuickActionButton(PingUrgencyMode mode, Look look, std::function<void(PingEffect)> onEffectSelected = {},
                      QWidget* parent = nullptr);

    PingUrgencyMode mode() const { return m_mode; }
    bool offersEffects() const { return bool(m_onEffect); }
    bool isHovered() const { return m_hovered; }
    // The context menu (null without an effect handler), built afresh.
    QMenu* makeEffectMenu(QWidget* parent);

    QSize sizeHint() const override;

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    PingUrgencyMode m_mode;
    Look m_look;
    std::function<void(PingEffect)> m_onEffect;
    bool m_hovered = false;
    double m_hoverPhase = 0;
    QVariantAnimation* m_hoverAnim;
};

// The three send controls of a message, silent, casual and urgent; `send` gets the flags
// and effect of the one used.
class SendControls : public QWidget {
    Q_OBJECT
public:
    using SendFn = std::function<void(bool isUrgent, bool isSilent, PingEffect effect)>;

    SendControls(QuickActionButton::Look look, SendFn send, QWidget* parent = nullptr);

    QuickActionButton* button(PingUrgencyMode mode) const;

private:
    QList<QuickActionButton*> m_buttons;
};

// One quick message: its text, and its send controls while the pointer is over it.
class MessageOptionRow : public QWidget {
    Q_OBJECT
public:
    MessageOptionRow(const PredefinedMessage& message, SendControls::SendFn onSend, QWidget* parent = nullptr);

    const PredefinedMessage& message() const { return m_message; }
    bool isHovered() const { return m_hovered; }
    SendControls* controls() const { return m_controls; }

    QSize sizeHint() const override;

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void setHovered(bool hovered);
    void placeControls();
    bool hasFocusWithin() const;

    PredefinedMessage m_message;
    QLabel* m_text;
    SendControls* m_controls;
    bool m_hovered = false;
    bool m_showButtons = false;
    double m_reveal = 0; // 0 hidden at the trailing edge, 1 in place
    QVariantAnimation* m_revealAnim;
};

class MessageSelectionView : public QWidget {
    Q_OBJECT
public:
    static inline const QString kPlaceholder = QStringLiteral("Type your message...");

    MessageSelectionView(const Friend& recipient, const QList<PredefinedMessage>& messages, QWidget* parent = nullptr);

    const Friend& recipient() const { return m_friend; }
    bool isCustomExpanded() const { return m_expanded; }
    // Expands the custom row and focuses its field (a click on the row).
    void expandCustom();
    // Collapses it and empties the text ("Cancel").
    void cancelCustom();
    // A custom send with a control's flags; nothing when the trimmed text is empty.
    void sendCustom(bool isUrgent, bool isSilent, PingEffect effect);

    QLabel* titleLabel() const { return m_title; }
    QWidget* customRow() const { return m_customRow; }
    QLineEdit* customField() const { return m_field; }
    SendControls* customControls() const { return m_customControls; }
    QPushButton* cancelButton() const { return m_cancel; }
    QWidget* quickSeparator() const { return m_separator; }
    QList<MessageOptionRow*> rows() const { return m_rows; }

signals:
    void backPressed();
    void messageSelected(const PredefinedMessage& message, bool isUrgent, bool isSilent, PingEffect effect);
    void customMessageSent(const QString& text, bool isUrgent, bool isSilent, PingEffect effect);

protected:
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // Between the custom row and "Cancel".
    static constexpr int kCancelGap = 8;
    void applyState();
    void animateCustom();
    void placeCancel();
    void applyAppearance();

    Friend m_friend;
    bool m_expanded = false;
    class QVariantAnimation* m_expandAnim = nullptr;
    QLabel* m_title;
    QWidget* m_customRow;
    QLabel* m_pencil;
    QLabel* m_customPrompt;
    QLineEdit* m_field;
    SendControls* m_customControls;
    QPushButton* m_cancel;
    QWidget* m_cancelBox = nullptr;
    QWidget* m_separator = nullptr;
    QList<QLabel*> m_separatorTexts;
    QList<MessageOptionRow*> m_rows;
};
