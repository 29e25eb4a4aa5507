#pragma once
// The account screen: the display name and avatar address the user's friends see, with a
// live preview, "Use Google avatar" when the provider has a photo the field does not hold, and
// "Save Changes" (enabled only when a non-blank name or the address differs from the stored
// profile). A save shows "Profile updated!" for 2 s, or the failure line. Every appearance
// reads the profile again. A profile with a contact address shows it below, with whether it
// finds the user and, while it does not yet, a button that asks for a confirmation link.
#include "ui/SecondaryScreen.h"

#include <QPointer>

#include <optional>

class AuthViewModel;
class AvatarLoader;
class AvatarView;
class ContinueButton;
class QLabel;
class QLineEdit;
class QPushButton;

namespace panel {
class TextLabel;
}

class AccountView : public SecondaryScreen {
    Q_OBJECT
public:
    static inline const QString kNameMissing = QStringLiteral("Please enter a display name");
    static inline const QString kSaveFailed = QStringLiteral("Failed to save profile. Please try again.");
    static inline const QString kSaved = QStringLiteral("Profile updated!");
    static constexpr int kSuccessMs = 2000;
    static inline const QString kSendLink = QStringLiteral("Send Confirmation Link");

    // `viewModel` must outlive the view; `loader` null: AvatarLoader::shared().
    explicit AccountView(AuthViewModel* viewModel, AvatarLoader* loader = nullptr, QWidget* parent = nullptr);

    QString username() const;
    QString avatarURL() const;
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<QString>& successMessage() const { return m_successMessage; }
    // The provider's photo address, read from the auth service's current user.
    QString providerPhotoAddress() const;
    bool canSave() const;

    QLineEdit* nameField() const { return m_name; }
    QLineEdit* avatarField() const { return m_avatar; }
    QPushButton* useProviderAvatarButton() const { return m_useProvider; }
    ContinueButton* saveButton() const { return m_save; }
    AvatarView* avatarPreview() const { return m_preview; }
    panel::TextLabel* errorLabel() const { return m_error; }
    panel::TextLabel* successLabel() const { return m_success; }
    QWidget* contactBox() const { return m_contactBox; }
    QLineEdit* contactField() const { return m_contact; }
    panel::TextLabel* contactNoteLabel() const { return m_contactNote; }
    QPushButton* sendLinkButton() const { return m_sendLink; }

    // What "Save Changes" does.
    void save();

signals:
    // The profile read of an appearance has filled the fields.
    void profileLoaded();

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void load();
    void refresh();
    void setMessages(const std::optional<QString>& error, const std::optional<QString>& success);
    void applyAppearance();
    void showContactAddress();

    QPointer<AuthViewModel> m_viewModel;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_successMessage;
    AvatarView* m_preview;
    QLineEdit* m_name;
    QLineEdit* m_avatar;
    QPushButton* m_useProvider;
    panel::TextLabel* m_error;
    panel::TextLabel* m_success;
    ContinueButton* m_save;
    QWidget* m_contactBox;
    QLineEdit* m_contact;
    panel::TextLabel* m_contactNote;
    QPushButton* m_sendLink;
};
