#pragma once
// The add-friend screen: an e-mail field, "Send Request" (busy while the view model is), how
// adding friends works, and the banners of the view model's last outcome. The field empties
// after a request that leaves a success text.
#include "ui/PanelKit.h"
#include "ui/SecondaryScreen.h"

#include <QPointer>

class ContinueButton;
class FriendRequestViewModel;
class QAbstractButton;
class QLineEdit;
class QScrollArea;

// A banner of one colour: symbol, message and a tinted rounded background.
class MessageBanner : public panel::RoundedBox {
    Q_OBJECT
public:
    MessageBanner(const QString& symbol, panel::ColorFn color, QWidget* parent = nullptr);
    panel::TextLabel* messageLabel() const { return m_message; }

private:
    panel::TextLabel* m_message;
};

class AddFriendView : public SecondaryScreen {
    Q_OBJECT
public:
    // `viewModel` must outlive the view.
    explicit AddFriendView(FriendRequestViewModel* viewModel, QWidget* parent = nullptr);

    QLineEdit* emailField() const { return m_email; }
    ContinueButton* sendButton() const { return m_send; }
    MessageBanner* errorBanner() const { return m_error; }
    MessageBanner* successBanner() const { return m_success; }
    // Shown while the view model holds an invitation no mail application took: copies it.
    QAbstractButton* copyInvitationButton() const { return m_copy; }
    QScrollArea* scrollArea() const { return m_scroll; }

    // Whether the field holds more than white space.
    bool hasAddress() const;
    // What "Send Request" does.
    void send();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void refresh();
    // Keeps the field in sight, with the banners (and the copy button) below it where they fit.
    void revealOutcome();

    QPointer<FriendRequestViewModel> m_viewModel;
    QLineEdit* m_email;
    ContinueButton* m_send;
    MessageBanner* m_error;
    MessageBanner* m_success;
    QAbstractButton* m_copy;
    QScrollArea* m_scroll;
    QString m_shownOutcome;
};
