/*
 * Shows the profile-completion screen: name, avatar address and, for private-relay accounts, a
 * contact email in a scroll area above a fixed "Continue" button painted by ContinueButton, which
 * has a pale look and a spinning busy look. Each show reloads the fields from the signed-in user;
 * each edit runs refresh, which updates the preview and enables "Continue" only for a non-blank
 * name while not saving. submit checks the name, turns on the busy look and starts the save
 * coroutine, which puts failures back on the screen. Colours are reapplied when the application's
 * palette changes.
 */
#include "ui/ProfileSetupView.h"

#include "accounts/AuthViewModel.h"
#include "model/TextTrim.h"
#include "services/ToastManager.h"
#include "ui/Appearance.h"
#include "ui/AvatarView.h"
#include "ui/OfflineView.h"
#include "ui/PanelKit.h"
#include "ui/ProgressSpinner.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kSide = 24;
// Between the last field and "Continue" when the form is scrolled to its end.
constexpr int kEndGap = 12;

QLabel* plainLabel(const QString& text, qreal size, QFont::Weight weight = QFont::Normal)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(style::systemFont(size, weight));
    return l;
}

QString rgba(const QColor& c)
{
    // The alpha is written as a fraction with three decimals: alpha 128 gives "0.502".
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Both roles are set so that labels and buttons alike take the colour.
void setTextColor(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::ButtonText, c);
    w->setPalette(p);
}

} // namespace

ContinueButton::ContinueButton(QWidget* parent)
    : QAbstractButton(parent)
    , m_timer(new QTimer(this))
{
    setText(QStringLiteral("Continue"));
    setFont(style::systemFont(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Twelve steps of 50 ms, drawn 30 degrees apart, turn the indicator once every 600 ms.
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_turn = (m_turn + 1) % 12;
        update();
    });
}

QSize ContinueButton::sizeHint() const
{
    // Height is the font's line height plus 24 of padding; the width of 200 is only a hint, as the
    // button expands to its row.
    return QSize(200, QFontMetrics(font()).height() + 24);
}

void ContinueButton::setLoading(bool loading)
{
    m_loading = loading;
    // The timer runs only while loading, so an idle button costs no repaints.
    loading ? m_timer->start() : m_timer->stop();
    update();
}

void ContinueButton::setPale(bool pale)
{
    m_pale = pale;
    update();
}

void ContinueButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        p.setOpacity(0.8);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    // The pale look is blue at m_paleOpacity, used while the name is blank.
    p.fillPath(shape, m_pale ? style::withOpacity(style::blue(), m_paleOpacity) : style::blue());
    const QPointF c = QRectF(rect()).center();
    if (m_loading) {
        // The indicator at 80 % of its size, about its centre.
        const qreal d = 20 * 0.8;
        // d is 16; the text is not drawn while loading.
        ProgressSpinner::paint(&p, QRectF(c.x() - d / 2, c.y() - d / 2, d, d), Qt::white, m_turn * 30);
        return;
    }
    p.setPen(Qt::white);
    p.setFont(font());
    if (m_symbol.isEmpty()) {
        p.drawText(rect(), Qt::AlignCenter, text());
        return;
    }
    // Symbol, gap and text are centred as one group: text 60 wide gives w = 81, so x = centre −
    // 40.5 and the text starts 21 further on.
    const qreal icon = 15, gap = 6;
    const qreal w = icon + gap + QFontMetricsF(font()).horizontalAdvance(text());
    const qreal x = c.x() - w / 2;
    Symbols::paint(&p, QRectF(x, c.y() - icon / 2, icon, icon), m_symbol, Qt::white);
    p.drawText(QRectF(x + icon + gap, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

ProfileSetupView::ProfileSetupView(AuthViewModel* viewModel, AvatarLoader* loader, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_title(plainLabel(QStringLiteral("Complete Your Profile"), 18, QFont::Bold))
    , m_subtitle(plainLabel(QStringLiteral("Customize how you appear to friends"), 13))
    , m_preview(new AvatarView(80, loader))
    , m_name(new QLineEdit)
    , m_avatar(new QLineEdit)
    , m_contact(new QLineEdit)
    , m_useProvider(new QPushButton(QStringLiteral("Use provider avatar")))
    , m_contactSection(new QWidget)
    , m_error(plainLabel(QString(), 12))
    , m_errorGap(new QWidget)
    , m_continue(new ContinueButton)
{
    // The same fixed size as the panel's other screens.
    setFixedSize(280, 400);
    m_contact->setPlaceholderText(QStringLiteral("you@example.com"));
    // setUpProfileFields reads index 0 as the name field and index 1 as the avatar field, so this
    // order matters.
    setUpProfileFields({m_name, m_avatar, m_contact}, m_useProvider);

    // Everything above "Continue" scrolls when it cannot fit (a private-relay account's
    // extra section does not fit the panel's height).
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Tighter above and below the title and the preview than a roomier screen would be, so
    // that an ordinary account's fields and link all fit above "Continue" without scrolling.
    layout->addSpacing(16);
    layout->addWidget(m_title, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(m_subtitle, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(m_preview, 0, Qt::AlignHCenter);
    layout->addSpacing(14);

    auto* fields = new QVBoxLayout;
    fields->setContentsMargins(kSide, 0, kSide, 0);
    fields->setSpacing(16);
    auto group = [this](std::initializer_list<QWidget*> children) {
        auto* box = new QVBoxLayout;
        box->setSpacing(6);
        box->setContentsMargins(0, 0, 0, 0);
        for (QWidget* c : children)
            box->addWidget(c, 0, Qt::AlignLeft);
        return box;
    };
    QLabel* nameLabel = plainLabel(QStringLiteral("Display Name"), 12, QFont::Medium);
    QLabel* avatarLabel = plainLabel(QStringLiteral("Avatar URL (optional)"), 12, QFont::Medium);
    QLabel* contactLabel = plainLabel(QStringLiteral("Contact Email"), 12, QFont::Medium);
    m_recommended = plainLabel(QStringLiteral("(recommended)"), 11);
    m_note = plainLabel(contactNote(), 11);
    m_note->setWordWrap(true);
    // applyAppearance recolours these labels together.
    m_labels = {nameLabel, avatarLabel, contactLabel, m_note};
    // A screen reader names each field by its label.
    nameLabel->setBuddy(m_name);
    avatarLabel->setBuddy(m_avatar);
    contactLabel->setBuddy(m_contact);

    QVBoxLayout* nameBox = group({nameLabel});
    nameBox->addWidget(m_name);
    QVBoxLayout* avatarBox = group({avatarLabel});
    avatarBox->addWidget(m_avatar);
    avatarBox->addWidget(m_useProvider, 0, Qt::AlignLeft);

    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(6);
    heading->addWidget(contactLabel);
    heading->addWidget(m_recommended);
    heading->addStretch(1);
    auto* contactBox = new QVBoxLayout(m_contactSection);
    contactBox->setContentsMargins(0, 0, 0, 0);
    contactBox->setSpacing(6);
    contactBox->addLayout(heading);
    contactBox->addWidget(m_note);
    contactBox->addWidget(m_contact);

    fields->addLayout(nameBox);
    fields->addLayout(avatarBox);
    fields->addWidget(m_contactSection);
    layout->addLayout(fields);

    // The gap separates the error from the fields and is shown only together with the error.
    m_errorGap->setFixedHeight(12);
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_errorGap);
    layout->addWidget(m_error);
    // The stretch takes spare room when the form is shorter than the scroll area, so the end gap
    // stays at the bottom.
    layout->addStretch(1);
    // Room below the last field when the form is scrolled to its end, above "Continue".
    layout->addSpacing(kEndGap);
    m_scroll = panel::makeScrollArea(content);

    auto* screen = new QVBoxLayout(this);
    screen->setContentsMargins(0, 0, 0, 0);
    screen->setSpacing(0);
    screen->addWidget(m_scroll, 1);
    auto* bottom = new QHBoxLayout;
    // "Continue" sits outside the scroll area, always in sight, 24 above the bottom edge.
    bottom->setContentsMargins(kSide, 0, kSide, 24);
    bottom->addWidget(m_continue);
    screen->addLayout(bottom);

    connect(m_name, &QLineEdit::textChanged, this, &ProfileSetupView::refresh);
    connect(m_avatar, &QLineEdit::textChanged, this, &ProfileSetupView::refresh);
    // The new text matches the provider's address, so the refresh it triggers hides this button
    // again.
    connect(m_useProvider, &QPushButton::clicked, this, [this] { m_avatar->setText(providerPhotoAddress()); });
    connect(m_continue, &QAbstractButton::clicked, this, &ProfileSetupView::submit);

    // Starts with no error, the current appearance's colours and a state matching the empty
    // fields.
    setErrorMessage(std::nullopt);
    applyAppearance();
    refresh();
}

QString ProfileSetupView::trimmed(const QString& text)
{
    return texttrim::spacesAndTabs(text);
}

QString ProfileSetupView::username() const
{
    return m_name->text();
}

QString ProfileSetupView::avatarURL() const
{
    return m_avatar->text();
}

QString ProfileSetupView::contactEmail() const
{
    return m_contact->text();
}

QString ProfileSetupView::providerPhotoAddress() const
{
    return providerPhotoAddressOf(m_viewModel);
}

void ProfileSetupView::setUpProfileFields(const QList<QLineEdit*>& fields, QPushButton* useProvider)
{
    // fields must hold at least two entries; only the first two get placeholders.
    fields.at(0)->setPlaceholderText(QStringLiteral("Enter your name"));
    fields.at(1)->setPlaceholderText(QStringLiteral("https://example.com/avatar.jpg"));
    for (QLineEdit* f : fields) {
        f->setFrame(false);
        f->setFont(style::systemFont(14));
    }
    useProvider->setFlat(true);
    useProvider->setFont(style::systemFont(11));
    useProvider->setCursor(Qt::PointingHandCursor);
    // Maximum keeps the link only as wide as its text.
    useProvider->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QString ProfileSetupView::providerPhotoAddressOf(const AuthViewModel* viewModel)
{
    // No view model, no signed-in user, or a user without a photo address all give an empty
    // string.
    if (!viewModel)
        return QString();
    const auto user = viewModel->auth()->currentUser();
    if (!user || !user->photoURL)
        return QString();
    return user->photoURL->toString();
}

QString ProfileSetupView::contactNote() const
{
    // A server counts the address once its mailed link is opened; the embedded cloud at once.
    if (m_viewModel && !m_viewModel->auth()->serverHost().isEmpty())
        return kRelayNoteServer;
    return kRelayNote;
}

bool ProfileSetupView::isRelayAccount() const
{
    if (!m_viewModel)
        return false;
    const auto user = m_viewModel->auth()->currentUser();
    return user && AuthViewModel::isPrivateRelayAddress(user->email);
}

void ProfileSetupView::showEvent(QShowEvent* e)
{
    // Every appearance starts from the provider's own values.
    const auto user = m_viewModel ? m_viewModel->auth()->currentUser() : std::nullopt;
    // Any earlier edits are discarded on each show.
    m_name->setText(user && user->displayName ? *user->displayName : QString());
    m_avatar->setText(providerPhotoAddress());
    // setText signals only when the text changes, so refresh is called explicitly for a reopened
    // screen with unchanged fields.
    refresh();
    QWidget::showEvent(e);
    // A relay account's contact section does not fit under the rest: the form opens scrolled
    // so that it is in sight at once.
    if (isRelayAccount()) {
        QPointer<ProfileSetupView> self(this);
        // Deferred until after showing so the layout has geometry; the content layout is activated
        // first so the section's position is current before scrolling.
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            if (QWidget* content = self->m_scroll->widget(); content && content->layout())
                content->layout()->activate();
            // The bottom margin of kEndGap matches the room left below the last field.
            self->m_scroll->ensureWidgetVisible(self->m_contactSection, 0, kEndGap);
        });
    }
}

void ProfileSetupView::refresh()
{
    const QString photo = providerPhotoAddress();
    // Hidden when the user has no photo address or the field already holds it; shown once the
    // field differs.
    m_useProvider->setVisible(!photo.isEmpty() && photo != m_avatar->text());
    m_contactSection->setVisible(isRelayAccount());
    m_preview->setInitials(AvatarView::initialOf(m_name->text()));
    m_preview->setAddress(m_avatar->text());
    // A name of only spaces or tabs counts as empty, giving a pale, disabled button.
    const bool nameEmpty = trimmed(m_name->text()).isEmpty();
    m_continue->setPale(nameEmpty);
    // While saving the button stays disabled even with a valid name.
    m_continue->setEnabled(!nameEmpty && !m_isLoading);
}

void ProfileSetupView::setErrorMessage(const std::optional<QString>& message)
{
    m_errorMessage = message;
    // nullopt empties the label and hides it and its gap.
    m_error->setText(message.value_or(QString()));
    m_error->setVisible(message.has_value());
    m_errorGap->setVisible(message.has_value());
    if (message) {
        // The line may lie below the fold: bring it into view once laid out.
        QPointer<ProfileSetupView> self(this);
        // Deferred because the label just made visible has not been laid out yet; 8 pixels of
        // margin below.
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->m_scroll->ensureWidgetVisible(self->m_error, 0, 8);
        });
    }
}

void ProfileSetupView::setLoading(bool loading)
{
    m_isLoading = loading;
    m_continue->setLoading(loading);
    refresh();
}

void ProfileSetupView::submit()
{
    const QString name = trimmed(m_name->text());
    // A blank name shows the error without entering the busy state.
    if (name.isEmpty()) {
        setErrorMessage(kNameMissing);
        return;
    }
    const QString contact = trimmed(m_contact->text());
    setLoading(true);
    setErrorMessage(std::nullopt);
    const QString avatar = trimmed(m_avatar->text());
    // A blank contact is passed as nullopt rather than an empty address; the coroutine runs on
    // while submit returns at once.
    save(name, avatar, contact.isEmpty() ? std::nullopt : std::optional<QString>(contact));
}

QCoro::Task<> ProfileSetupView::save(QString name, QString avatar, std::optional<QString> contact)
{
    if (!m_viewModel)
        co_return;
    // Both pointers guard against the screen or the view model being destroyed while the save is
    // awaited.
    QPointer<ProfileSetupView> self(this);
    QPointer<AuthViewModel> vm = m_viewModel;
    auto saving = m_viewModel->completeProfileSetup(name, avatar, contact);
    AuthStatus error = co_await std::move(saving);
    // A contact address that does not find the user yet: the panel that replaces the screen
    // says why for a while (the account screen keeps saying it).
    using State = AuthViewModel::ContactAddressState;
    // The note is shown only after a successful save, and only when the address still awaits its
    // mailed link or cannot be confirmed.
    if (!error && vm &&
        (vm->contactAddressState() == State::linkMailed || vm->contactAddressState() == State::cannotConfirm))
        ToastManager::shared()->show(vm->contactAddressNote(), std::nullopt, kContactToastSeconds);
    // On success the root view replaces the screen; the busy look stays until then.
    if (!self || !error)
        co_return;
    // Leaving the busy state refreshes, so "Continue" is enabled again if the name is still
    // non-blank.
    setErrorMessage(kSaveFailed);
    setLoading(false);
}

void ProfileSetupView::applyAppearance()
{
    const bool dark = appearance::isDark();
    setTextColor(m_title, style::primaryText());
    setTextColor(m_subtitle, style::secondaryText());
    for (QLabel* l : m_labels)
        setTextColor(l, style::secondaryText());
    setTextColor(m_recommended, style::orange());
    setTextColor(m_error, style::red());
    // The colour goes in as rgba so any alpha the blue carries is kept in the style sheet.
    m_useProvider->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; background: transparent; }")
                                     .arg(rgba(style::blue())));
    for (QLineEdit* f : {m_name, m_avatar, m_contact})
        panel::styleTextField(f);
    // The preview ring is white at alpha 51 on dark, black at alpha 38 on light, two pixels wide.
    m_preview->setRing(dark ? QColor(255, 255, 255, 51) : QColor(0, 0, 0, 38), 2);
    update();
}

void ProfileSetupView::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) {
        // Restyling changes palettes again; do it once per change of the application's.
        if (e->type() == QEvent::ApplicationPaletteChange)
            applyAppearance();
    }
    QWidget::changeEvent(e);
}

void ProfileSetupView::paintEvent(QPaintEvent*)
{
    // The whole screen is filled at each paint, so the background follows the appearance.
    QPainter(this).fillRect(rect(), OfflineView::backgroundColor());
}
