#pragma once
// The sign-in screen: the title, a rotating line of features and one button per way to
// sign in (Google, Zoho, Apple). A button starts its sign-in on the view model and shows
// whatever error it ends with in an "Error" alert; the screen never changes the session
// itself. Nothing is disabled while a sign-in runs: a second tap starts another one.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "platform/auth/AuthError.h"

class AuthViewModel;
class CarouselTextView;
class CustomTokenAuthProvider;
class QLabel;

// A sign-in button: the provider's image at its natural size, 16 apart from the text, on a
// full-width rounded gray band.
class SignInButton : public QAbstractButton {
    Q_OBJECT
public:
    SignInButton(QString imageName, const QString& text, QWidget* parent = nullptr);

    const QString& imageName() const { return m_image; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_image;
};

class GLoginView : public QWidget {
    Q_OBJECT
public:
    enum class Provider { google, zoho, apple };

    // The six feature lines and their step, in seconds.
    static QStringList featureTexts();
    static constexpr double kCarouselInterval = 2.5;

    // `viewModel` must outlive the view. `zoho` null: ZohoAuthProvider::shared().
    explicit GLoginView(AuthViewModel* viewModel, CustomTokenAuthProvider* zoho = nullptr,
                        QWidget* parent = nullptr);
    ~GLoginView() override;

    bool showError() const { return m_showError; }
    const QString& errorMessage() const { return m_errorMessage; }
    // The open alert, or null.
    QMessageBox* alert() const { return m_alert; }

    CarouselTextView* carousel() const { return m_carousel; }
    SignInButton* button(Provider provider) const;

    // What a tap on a button does.
    void startSignIn(Provider provider);

protected:
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    QCoro::Task<> runSignIn(QCoro::Task<AuthStatus> signingIn);
    void presentError(const QString& message);
    void applyAppearance();

    QPointer<AuthViewModel> m_viewModel;
    CustomTokenAuthProvider* m_zoho;
    bool m_showError = false;
    QString m_errorMessage;
    QPointer<QMessageBox> m_alert;

    QLabel* m_title;
    CarouselTextView* m_carousel;
    SignInButton* m_google;
    SignInButton* m_zohoButton;
    SignInButton* m_apple;
};
