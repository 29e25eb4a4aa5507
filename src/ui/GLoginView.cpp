/*
 * Builds the sign-in screen and its buttons, each a custom-painted rounded band holding an image
 * and a label. A tap calls startSignIn, which asks the view model for that provider's sign-in task
 * and passes it to the coroutine runSignIn. When the task ends with an error and the view still
 * exists, presentError shows the message in a message box. That box deletes itself on close, and
 * the QPointer holding it then goes null. The next error builds a new box, while an error arriving
 * while one is open reuses it.
 */
#include "ui/GLoginView.h"

#include "accounts/AuthViewModel.h"
#include "accounts/ZohoAuthProvider.h"
#include "ui/Appearance.h"
#include "ui/CarouselTextView.h"
#include "ui/GlassModifier.h"
#include "ui/Images.h"
#include "ui/OfflineView.h"
#include "ui/PanelKeys.h"
#include "ui/PanelKit.h"
#include "ui/Style.h"

#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Layout spacing, padding inside each button on every side, the gap between image and text, and
// the band's corner radius.
constexpr int kSpacing = 10;
constexpr int kButtonPadding = 6;
constexpr int kImageTextGap = 16;
constexpr int kCornerRadius = 10;
// The default padding around a button, left and right.
constexpr int kDefaultPadding = 16;

QFont title3Font()
{
    return style::systemFont(15);
}

} // namespace

SignInButton::SignInButton(QString imageName, const QString& text, QWidget* parent)
    : QAbstractButton(parent)
    , m_image(std::move(imageName))
{
    setText(text);
    setFont(title3Font());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    panel::drawsOwnFocusRing(this);
}

QSize SignInButton::sizeHint() const
{
    const QSize image = Images::naturalSize(m_image);
    const QFontMetrics fm(font());
    // With a 20×20 image and a 17 px font, the height is 20 + 12 = 32 and the width is 12 + 20 +
    // 16 + the text's advance.
    const int h = qMax(image.height(), fm.height()) + 2 * kButtonPadding;
    const int w = 2 * kButtonPadding + image.width() + kImageTextGap + fm.horizontalAdvance(text());
    return QSize(w, h);
}

void SignInButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The plain style: no chrome, only dimmed while pressed.
    if (isDown())
        p.setOpacity(0.6);
    QPainterPath band;
    band.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    p.fillPath(band, style::withOpacity(style::gray(), 0.2));
    // Clipping to the band keeps the image and text inside the rounded corners.
    p.setClipPath(band);

    const QSize image = Images::naturalSize(m_image);
    const QRect inner = rect().adjusted(kButtonPadding, kButtonPadding, -kButtonPadding, -kButtonPadding);
    const QPixmap pm = Images::pixmap(m_image, devicePixelRatioF());
    // The image is centred vertically inside the padding at its natural size.
    const int imageY = inner.top() + (inner.height() - image.height()) / 2;
    p.drawPixmap(QPoint(inner.left(), imageY), pm);
    // The text takes the rest of the width after the image and gap; drawText elides nothing, so
    // long text is cut by the clip.
    const QRect textRect(inner.left() + image.width() + kImageTextGap, inner.top(),
                         inner.width() - image.width() - kImageTextGap, inner.height());
    p.setPen(style::primaryText());
    p.setFont(font());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (panel::showsFocusRing(this)) {
        p.setPen(QPen(style::withOpacity(style::blue(), 0.8), 2));
        // The 2 px ring is inset by 1 with the radius reduced by 1, so the stroke stays inside the
        // widget and follows the band.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius - 1, kCornerRadius - 1);
    }
}

QStringList GLoginView::featureTexts()
{
    return {QStringLiteral("Presence-Aware"), QStringLiteral("Full screen flash"), QStringLiteral("Lan messaging"),
            QStringLiteral("Multimonitor support"), QStringLiteral("DND mode"), QStringLiteral("Custom messages")};
}

GLoginView::GLoginView(AuthViewModel* viewModel, CustomTokenAuthProvider* zoho, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_zoho(zoho ? zoho : ZohoAuthProvider::shared())
    , m_title(new QLabel(QStringLiteral("Brelvo")))
    , m_carousel(new CarouselTextView(featureTexts(), kCarouselInterval))
    , m_google(new SignInButton(QStringLiteral("google"), QStringLiteral("Google Account")))
    , m_zohoButton(new SignInButton(QStringLiteral("zoho"), QStringLiteral("Zoho Account")))
    , m_apple(new SignInButton(QStringLiteral("apple"), QStringLiteral("Sign with apple")))
{
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(style::systemFont(34, QFont::Bold));
    m_title->setAlignment(Qt::AlignHCenter);
    m_carousel->setFixedHeight(20);
    // An empty label adds its own height plus two spacings between the carousel and the buttons.
    auto* gap = new QLabel(QString());
    gap->setTextFormat(Qt::PlainText);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(kSpacing);
    buttons->setContentsMargins(kDefaultPadding, 0, kDefaultPadding, 0);
    for (SignInButton* b : {m_google, m_zohoButton, m_apple})
        buttons->addWidget(b);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    // Equal stretches above and below centre the block vertically.
    layout->addStretch(1);
    layout->addWidget(m_title, 0, Qt::AlignHCenter);
    layout->addWidget(m_carousel);
    layout->addWidget(gap);
    layout->addLayout(buttons);
    layout->addStretch(1);
    GlassModifier::apply(this);

    connect(m_google, &QAbstractButton::clicked, this, [this] { startSignIn(Provider::google); });
    connect(m_zohoButton, &QAbstractButton::clicked, this, [this] { startSignIn(Provider::zoho); });
    connect(m_apple, &QAbstractButton::clicked, this, [this] { startSignIn(Provider::apple); });
    applyAppearance();
}

GLoginView::~GLoginView() = default;

SignInButton* GLoginView::button(Provider provider) const
{
    switch (provider) {
    case Provider::google:
        return m_google;
    case Provider::zoho:
        return m_zohoButton;
    case Provider::apple:
        return m_apple;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

void GLoginView::startSignIn(Provider provider)
{
    // m_viewModel is a QPointer, so once the view model is gone a tap does nothing.
    if (!m_viewModel)
        return;
    switch (provider) {
    case Provider::google: {
        auto signingIn = m_viewModel->signInWithGoogle();
        runSignIn(std::move(signingIn));
        break;
    }
    case Provider::zoho: {
        auto signingIn = m_viewModel->signIn(m_zoho);
        runSignIn(std::move(signingIn));
        break;
    }
    case Provider::apple: {
        auto signingIn = m_viewModel->signInWithApple();
        runSignIn(std::move(signingIn));
        break;
    }
    }
}

QCoro::Task<> GLoginView::runSignIn(QCoro::Task<AuthStatus> signingIn)
{
    // Taken before the co_await, since the view may be deleted while the sign-in runs.
    QPointer<GLoginView> self(this);
    AuthStatus error = co_await std::move(signingIn);
    // A sign-in that ends after the screen went away shows nothing.
    if (!self || !error)
        co_return;
    // Reached only for a failed sign-in while the view still exists; a status that tests false is
    // a success and shows nothing.
    presentError(error->localizedDescription());
}

void GLoginView::presentError(const QString& message)
{
    // Kept so errorMessage() reports the last error even after the box closes.
    m_errorMessage = message;
    // A box that was closed has deleted itself and left the pointer null, so a new one is made.
    if (!m_alert) {
        auto* box = new QMessageBox(this);
        box->setWindowTitle(QStringLiteral("Error"));
        panel::fixedDialogFrame(box); // a message box fixes its own size
        box->setIcon(QMessageBox::NoIcon);
        box->setTextFormat(Qt::PlainText);
        box->setText(QStringLiteral("Error"));
        // Finds the box's own label by name to make the short title bold; if it is not found, the
        // font stays as it is.
        if (auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            title->setFont(style::systemFont(13, QFont::Bold));
        box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Any way the box closes clears showError.
        connect(box, &QDialog::finished, this, [this] { m_showError = false; });
        m_alert = box;
    }
    m_alert->setInformativeText(message);
    // Error texts may quote what people typed: never read as markup.
    if (auto* text = m_alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        text->setTextFormat(Qt::PlainText);
        text->setText(message);
        // Applied on every call, so a reused box keeps the same width rule.
        text->setMinimumWidth(220);
    }
    m_showError = true;
    // open() shows the box without blocking, so the coroutine that called this finishes at once.
    m_alert->open();
}

void GLoginView::applyAppearance()
{
    QPalette title = m_title->palette();
    title.setColor(QPalette::WindowText, style::primaryText());
    m_title->setPalette(title);
    // Repaints the background, whose colour may also follow the palette.
    update();
}

void GLoginView::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
        applyAppearance();
    QWidget::changeEvent(e);
}

void GLoginView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), OfflineView::backgroundColor());
}
