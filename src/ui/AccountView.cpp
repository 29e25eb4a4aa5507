/*
 * Builds the account screen's widgets once and keeps them in step through refresh(), which reruns
 * on each edit of the name or avatar field and on AuthViewModel's name and avatar signals. load()
 * runs on each programmatic show; once fetchUserProfile finishes, it writes the stored values into
 * the fields. save() and the confirmation-link button start coroutines that hold the view and the
 * view model as QPointers and check what they use after the await, because either may be gone by
 * then. setMessages() mirrors the two optional messages into their labels.
 */
#include "ui/AccountView.h"

#include "accounts/AuthViewModel.h"
#include "ui/Appearance.h"
#include "ui/AvatarView.h"
#include "ui/PanelKit.h"
#include "model/TextTrim.h"
#include "ui/ProfileSetupView.h"
#include "ui/Style.h"

#include <QEvent>
#include <QShowEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

AccountView::AccountView(AuthViewModel* viewModel, AvatarLoader* loader, QWidget* parent)
    : SecondaryScreen(QStringLiteral("Account"), parent)
    , m_viewModel(viewModel)
    , m_preview(new AvatarView(80, loader))
    , m_name(new QLineEdit)
    , m_avatar(new QLineEdit)
    , m_useProvider(new QPushButton(QStringLiteral("Use Google avatar")))
    , m_error(new panel::TextLabel(QString(), 12, QFont::Normal, &style::red))
    , m_success(new panel::TextLabel(QString(), 12, QFont::Normal, &style::green))
    , m_save(new ContinueButton)
    , m_contactBox(new QWidget)
    , m_contact(new QLineEdit)
    , m_contactNote(new panel::TextLabel(QString(), 11, QFont::Normal, &style::secondaryText))
    , m_sendLink(new QPushButton(kSendLink))
{
    m_save->setText(QStringLiteral("Save Changes"));
    ProfileSetupView::setUpProfileFields({m_name, m_avatar}, m_useProvider);
    for (panel::TextLabel* l : {m_error, m_success}) {
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignHCenter);
    }

    auto* fields = new QVBoxLayout;
    fields->setContentsMargins(24, 0, 24, 0);
    fields->setSpacing(16);
    auto* nameBox = new QVBoxLayout;
    nameBox->setSpacing(6);
    auto* nameLabel = new panel::TextLabel(QStringLiteral("Display Name"), 12, QFont::Medium, &style::secondaryText);
    nameLabel->setBuddy(m_name); // a screen reader names the field by its label
    nameBox->addWidget(nameLabel);
    nameBox->addWidget(m_name);
    auto* avatarBox = new QVBoxLayout;
    avatarBox->setSpacing(6);
    auto* avatarLabel =
        new panel::TextLabel(QStringLiteral("Avatar URL (optional)"), 12, QFont::Medium, &style::secondaryText);
    avatarLabel->setBuddy(m_avatar);
    avatarBox->addWidget(avatarLabel);
    avatarBox->addWidget(m_avatar);
    avatarBox->addWidget(m_useProvider, 0, Qt::AlignLeft);
    fields->addLayout(nameBox);
    fields->addLayout(avatarBox);
    // The contact address is set at profile set-up; here it is shown with what it does.
    m_contact->setReadOnly(true);
    m_contact->setAccessibleName(QStringLiteral("Contact Email"));
    m_contactNote->setWordWrap(true);
    m_sendLink->setFlat(true);
    m_sendLink->setCursor(Qt::PointingHandCursor);
    // The contact rows sit in one widget so showContactAddress() can hide them together.
    auto* contactBox = new QVBoxLayout(m_contactBox);
    contactBox->setContentsMargins(0, 0, 0, 0);
    contactBox->setSpacing(6);
    contactBox->addWidget(new panel::TextLabel(QStringLiteral("Contact Email"), 12, QFont::Medium, &style::secondaryText));
    contactBox->addWidget(m_contact);
    contactBox->addWidget(m_contactNote);
    contactBox->addWidget(m_sendLink, 0, Qt::AlignLeft);
    fields->addWidget(m_contactBox);

    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 20, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_preview, 0, Qt::AlignHCenter);
    col->addSpacing(20);
    col->addLayout(fields);
    col->addSpacing(12);
    col->addWidget(m_error);
    col->addWidget(m_success);
    col->addSpacing(20);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(24, 0, 24, 24);
    bottom->addWidget(m_save);
    col->addLayout(bottom);
    col->addStretch(1);

    body()->addWidget(panel::makeScrollArea(content), 1);

    connect(m_name, &QLineEdit::textChanged, this, &AccountView::refresh);
    connect(m_avatar, &QLineEdit::textChanged, this, &AccountView::refresh);
    // Copies the provider's photo address into the field; the resulting textChanged runs
    // refresh(), which hides this button again.
    connect(m_useProvider, &QPushButton::clicked, this, [this] { m_avatar->setText(providerPhotoAddress()); });
    connect(m_save, &QAbstractButton::clicked, this, &AccountView::save);
    connect(m_sendLink, &QPushButton::clicked, this, [this] {
        if (!m_viewModel)
            return;
        // Stays disabled until the request ends, so a second click cannot start another one.
        m_sendLink->setEnabled(false);
        // A capture-less lambda coroutine takes its arguments by value, so the QPointers live in
        // the coroutine frame after the lambda temporary is gone.
        [](QPointer<AccountView> self, QPointer<AuthViewModel> vm) -> QCoro::Task<> {
            auto asking = vm->confirmContactAddress();
            co_await std::move(asking);
            if (self)
                self->m_sendLink->setEnabled(true);
        }(this, m_viewModel);
    });
    // Name and avatar changes redo the save state; contact changes redraw the contact box.
    if (m_viewModel) {
        connect(m_viewModel, &AuthViewModel::userNameChanged, this, &AccountView::refresh);
        connect(m_viewModel, &AuthViewModel::userAvatarURLChanged, this, &AccountView::refresh);
        connect(m_viewModel, &AuthViewModel::userContactEmailChanged, this, &AccountView::showContactAddress);
        connect(m_viewModel, &AuthViewModel::contactAddressChanged, this, &AccountView::showContactAddress);
    }
    showContactAddress();
    setMessages(std::nullopt, std::nullopt);
    applyAppearance();
    refresh();
}

QString AccountView::username() const
{
    return m_name->text();
}

QString AccountView::avatarURL() const
{
    return m_avatar->text();
}

QString AccountView::providerPhotoAddress() const
{
    return ProfileSetupView::providerPhotoAddressOf(m_viewModel);
}

bool AccountView::canSave() const
{
    if (!m_viewModel)
        return false;
    // Only the name is trimmed for the comparison; the avatar field is compared as typed, so
    // adding a trailing space to the address enables saving.
    const QString name = texttrim::spacesAndTabs(m_name->text());
    return !name.isEmpty() && (name != m_viewModel->userName() || m_avatar->text() != m_viewModel->userAvatarURL());
}

void AccountView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Only shows requested by the code reload the profile; a spontaneous show from the window
    // system, such as restoring a minimized window, does not.
    if (!e->spontaneous())
        load();
}

void AccountView::load()
{
    if (!m_viewModel)
        return;
    [](QPointer<AccountView> self, QPointer<AuthViewModel> vm) -> QCoro::Task<> {
        auto fetching = vm->fetchUserProfile();
        co_await std::move(fetching);
        // Either object may be destroyed during the fetch, so both are checked before use.
        if (!self || !vm)
            co_return;
        // Each write fires textChanged, so refresh() runs after it.
        self->m_name->setText(vm->userName());
        self->m_avatar->setText(vm->userAvatarURL());
        emit self->profileLoaded();
    }(this, m_viewModel);
}

void AccountView::refresh()
{
    const QString photo = providerPhotoAddress();
    m_useProvider->setVisible(!photo.isEmpty() && photo != m_avatar->text());
    m_preview->setInitials(AvatarView::initialOf(m_name->text()));
    m_preview->setAddress(m_avatar->text());
    const bool can = canSave();
    // Pale means nothing can be saved; during a save the button also stays disabled.
    m_save->setPale(!can);
    m_save->setEnabled(can && !m_isLoading);
    m_save->setLoading(m_isLoading);
}

void AccountView::showContactAddress()
{
    // Without a view model the address and note are blank, so the box is hidden and the state
    // counts as none.
    const QString address = m_viewModel ? m_viewModel->userContactEmail() : QString();
    m_contactBox->setVisible(!address.isEmpty());
    m_contact->setText(address);
    m_contactNote->setText(m_viewModel ? m_viewModel->contactAddressNote() : QString());
    using State = AuthViewModel::ContactAddressState;
    const State state = m_viewModel ? m_viewModel->contactAddressState() : State::none;
    // The link button shows only in the unconfirmed and linkMailed states.
    m_sendLink->setVisible(state == State::unconfirmed || state == State::linkMailed);
}

void AccountView::setMessages(const std::optional<QString>& error, const std::optional<QString>& success)
{
    // A present optional shows its label even when its string is empty; only nullopt hides it.
    m_errorMessage = error;
    m_successMessage = success;
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    m_success->setText(success.value_or(QString()));
    m_success->setVisible(success.has_value());
}

void AccountView::save()
{
    const QString name = texttrim::spacesAndTabs(m_name->text());
    if (name.isEmpty()) {
        // The current success line is kept; only the error changes.
        setMessages(kNameMissing, m_successMessage);
        return;
    }
    // The loading state and cleared messages are shown before the request starts, so the button is
    // disabled for the whole save.
    m_isLoading = true;
    setMessages(std::nullopt, std::nullopt);
    refresh();
    // Name and avatar are captured trimmed at the click, so later edits do not change what is
    // sent.
    [](QPointer<AccountView> self, QPointer<AuthViewModel> vm, QString name, QString avatar) -> QCoro::Task<> {
        if (!vm)
            co_return;
        auto saving = vm->updateProfile(name, avatar);
        // A truthy AuthStatus is a failure; anything else counts as saved.
        const AuthStatus failure = co_await std::move(saving);
        if (!self)
            co_return;
        // Loading ends before either message is set, so the final refresh() enables the button
        // again.
        self->m_isLoading = false;
        if (failure) {
            self->setMessages(kSaveFailed, self->m_successMessage);
        } else {
            // The timer below takes the view as its context, so it is dropped if the view is
            // destroyed first.
            self->setMessages(self->m_errorMessage, kSaved);
            // Clears whatever success line shows when it fires.
            QTimer::singleShot(kSuccessMs, self, [self] {
                if (self)
                    self->setMessages(self->m_errorMessage, std::nullopt);
            });
        }
        self->refresh();
    }(this, m_viewModel, name, texttrim::spacesAndTabs(m_avatar->text()));
}

void AccountView::applyAppearance()
{
    const bool dark = appearance::isDark();
    // The link-style buttons get their blue from a style sheet, so the sheet is rebuilt on every
    // appearance change.
    for (QPushButton* b : {m_useProvider, m_sendLink})
        b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; background: transparent; }")
                             .arg(style::blue().name()));
    for (QLineEdit* f : {m_name, m_avatar, m_contact})
        panel::styleTextField(f);
    // The ring is white at alpha 51 of 255 in dark mode and black at 38 of 255 in light mode.
    m_preview->setRing(dark ? QColor(255, 255, 255, 51) : QColor(0, 0, 0, 38), 2);
    update();
}

void AccountView::changeEvent(QEvent* e)
{
    // An application palette change, such as a switch between light and dark, restyles the screen.
    if (e->type() == QEvent::ApplicationPaletteChange)
        applyAppearance();
    QWidget::changeEvent(e);
}
