#pragma once
// The first-run screen of a new account: display name, an optional avatar address with a
// live preview, and, for an account behind Apple's private relay, a contact e-mail. "Continue"
// saves them through the view model; the root view leaves the screen once it has.
// Every appearance refills the name and the avatar address from the provider's account.
#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class AuthViewModel;
class AvatarLoader;
class AvatarView;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

// The full-width blue button of a form ("Continue", "Save Changes", "Send Request"): its
// text, after an optional white symbol; a spinner in their place while saving.
class ContinueButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ContinueButton(QWidget* parent = nullptr);

    void setSymbol(const QString& symbol) { m_symbol = symbol; update(); }
    // The blue's opacity while pale (0.5 unless set).
    void setPaleOpacity(qreal opacity) { m_paleOpacity = opacity; update(); }

    void setLoading(bool loading);
    bool isLoading() const { return m_loading; }
    // Pale while there is nothing to save.
    void setPale(bool pale);
    bool isPale() const { return m_pale; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool m_loading = false;
    bool m_pale = false;
    qreal m_paleOpacity = 0.5;
    QString m_symbol;
    int m_turn = 0;
    class QTimer* m_timer;
};

class ProfileSetupView : public QWidget {
    Q_OBJECT
public:
    static inline const QString kNameMissing = QStringLiteral("Please enter a display name");
    static inline const QString kSaveFailed = QStringLiteral("Failed to save profile. Please try again.");
    static inline const QString kRelayNote =
        QStringLiteral("You're using Apple's private relay. Add a contact email so friends can find you.");
    static inline const QString kRelayNoteServer = QStringLiteral(
        "You're using Apple's private relay. Add a contact email so friends can find you once you open the link "
        "the server mails to it.");
    static constexpr double kContactToastSeconds = 6.0;

    // `viewModel` must outlive the view; `loader` null: AvatarLoader::shared().
    explicit ProfileSetupView(AuthViewModel* viewModel, AvatarLoader* loader = nullptr, QWidget* parent = nullptr);

    // Leading and trailing spaces (every Unicode space separator) and tabs removed; line
    // breaks stay.
    static QString trimmed(const QString& text);

    // State, as the screen holds it.
    QString username() const;
    QString avatarURL() const;
    QString contactEmail() const;
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }

    // Derived afresh from the auth service's current user.
    QString providerPhotoAddress() const;
    // The photo address of the auth service's current user behind viewModel (empty without
    // one).
    static QString providerPhotoAddressOf(const AuthViewModel* viewModel);
    // The text fields (the name's and the avatar's first, given their placeholders) and the
    // link that takes the provider's photo, as both profile screens set them up.
    static void setUpProfileFields(const QList<QLineEdit*>& fields, QPushButton* useProvider);
    bool isRelayAccount() const;
    // The contact section's note: what the address does on this backend.
    QString contactNote() const;

    QLineEdit* nameField() const { return m_name; }
    QLineEdit* avatarField() const { return m_avatar; }
    QLineEdit* contactField() const { return m_contact; }
    QPushButton* useProviderAvatarButton() const { return m_useProvider; }
    QWidget* contactSection() const { return m_contactSection; }
    QLabel* errorLabel() const { return m_error; }
    ContinueButton* continueButton() const { return m_continue; }
    AvatarView* avatarPreview() const { return m_preview; }
    QScrollArea* scrollArea() const { return m_scroll; }

    // What "Continue" does.
    void submit();

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    QCoro::Task<> save(QString name, QString avatar, std::optional<QString> contact);
    void refresh();
    void setErrorMessage(const std::optional<QString>& message);
    void setLoading(bool loading);
    void applyAppearance();

    QPointer<AuthViewModel> m_viewModel;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;

    QLabel* m_title;
    QLabel* m_subtitle;
    AvatarView* m_preview;
    QLineEdit* m_name;
    QLineEdit* m_avatar;
    QLineEdit* m_contact;
    QPushButton* m_useProvider;
    QWidget* m_contactSection;
    QLabel* m_error;
    QWidget* m_errorGap;
    ContinueButton* m_continue;
    QScrollArea* m_scroll;
    QList<QLabel*> m_labels;
    QLabel* m_recommended;
    QLabel* m_note;
};
