/*
 * Builds the add-friend screen in one scroll area: an email field, a send button, error and
 * success banners, a copy-invitation link and a numbered explanation. refresh() reads
 * FriendRequestViewModel's loading state, messages and invitation on each field edit and on each
 * connected view-model signal, and sets the widgets to match. When that outcome changes, and after
 * a show or a finished send, revealOutcome() is queued on the event loop so it scrolls once layout
 * has settled. send() runs the request as a coroutine guarded by QPointers.
 */
#include "ui/AddFriendView.h"

#include "cloud/FriendRequestViewModel.h"
#include "ui/ProfileSetupView.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

// The steps of the explanation box.
QWidget* step(const QString& number, const QString& text)
{
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // A 9 px radius on an 18 px square makes the badge a circle.
    auto* badge = new panel::RoundedBox(9, [] { return style::withOpacity(style::blue(), 0.8); });
    badge->setFixedSize(18, 18);
    auto* digit = new panel::TextLabel(number, 11, QFont::Bold, [] { return QColor(Qt::white); }, badge);
    digit->setAlignment(Qt::AlignCenter);
    // The badge has no layout, so the digit is placed by hand over its whole 18 by 18 area.
    digit->setGeometry(0, 0, 18, 18);
    auto* label = new panel::TextLabel(text, 12, QFont::Normal, &style::secondaryText);
    label->setWordWrap(true);
    row->addWidget(badge, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    return w;
}

// A plain button of a symbol and a text in blue, for the invitation's copy.
class LinkButton : public QAbstractButton {
public:
    LinkButton(const QString& symbol, const QString& text, QWidget* parent = nullptr)
        : QAbstractButton(parent), m_symbol(symbol)
    {
        setText(text);
        setFont(style::systemFont(13, QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The height is the font's height plus 8 px; the width of 120 is only a hint, since the size
    // policy lets it expand.
    QSize sizeHint() const override { return QSize(120, QFontMetrics(font()).height() + 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawing a pressed button at 60% opacity is its only pressed feedback.
        if (isDown())
            p.setOpacity(0.6);
        const qreal icon = 14, gap = 6;
        const QFontMetricsF fm(font());
        // The drawn width is the smaller of the widget's width and the content's width: at width
        // 100 with a 200 px text, w is 100 and the text gets the 80 px left after icon and gap,
        // elided at the right.
        const qreal w = qMin(qreal(width()), icon + gap + fm.horizontalAdvance(text()));
        // Centres the 14 px symbol vertically.
        const qreal y = (height() - icon) / 2;
        Symbols::paint(&p, QRectF(0, y, icon, icon), m_symbol, style::blue());
        p.setPen(style::blue());
        p.setFont(font());
        p.drawText(QRectF(icon + gap, 0, w - icon - gap, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(text(), Qt::ElideRight, w - icon - gap));
    }

private:
    QString m_symbol;
};

const QString kCopyInvitation = QStringLiteral("Copy Invitation");
const QString kCopied = QStringLiteral("Invitation Copied");

// Leading and trailing white space and line breaks removed.
bool blank(const QString& text)
{
    // trimmed() removes all white space, so a field of only spaces or line breaks counts as empty.
    return text.trimmed().isEmpty();
}

} // namespace

// The banner's fill is its message colour at 10% opacity.
MessageBanner::MessageBanner(const QString& symbol, panel::ColorFn color, QWidget* parent)
    : panel::RoundedBox(8, [color] { return style::withOpacity(color(), 0.1); }, parent)
    , m_message(new panel::TextLabel(QString(), 13, QFont::Normal, color))
{
    m_message->setWordWrap(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(new panel::SymbolView(symbol, 14, color));
    row->addWidget(m_message, 1);
}

AddFriendView::AddFriendView(FriendRequestViewModel* viewModel, QWidget* parent)
    : SecondaryScreen(QStringLiteral("Add Friend"), parent)
    , m_viewModel(viewModel)
    , m_email(new QLineEdit)
    , m_send(new ContinueButton)
    , m_error(new MessageBanner(QStringLiteral("exclamationmark.circle.fill"), &style::red))
    , m_success(new MessageBanner(QStringLiteral("checkmark.circle.fill"), &style::green))
    , m_copy(new LinkButton(QStringLiteral("doc.on.clipboard"), kCopyInvitation))
    , m_scroll(nullptr)
{
    m_send->setText(QStringLiteral("Send Request"));
    m_send->setSymbol(QStringLiteral("paperplane.fill"));
    m_send->setPaleOpacity(0.4);
    // Frameless with a transparent background, so the rounded box around the field supplies the
    // fill.
    m_email->setFrame(false);
    m_email->setFont(style::systemFont(14));
    m_email->setPlaceholderText(QStringLiteral("friend@example.com"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_email->setTextMargins(14, 12, 14, 12);
    m_email->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    m_email->setAccessibleName(QStringLiteral("Enter friend's email"));
    auto* field = new panel::RoundedBox(8, &panel::fieldFill);
    auto* fieldBox = new QVBoxLayout(field);
    fieldBox->setContentsMargins(0, 0, 0, 0);
    fieldBox->addWidget(m_email);

    auto* emailSection = new QVBoxLayout;
    emailSection->setSpacing(8);
    emailSection->addWidget(new panel::TextLabel(QStringLiteral("Enter friend's email"), 13, QFont::Medium));
    emailSection->addWidget(field);

    auto* how = new panel::RoundedBox(10, &panel::fieldFill);
    auto* howBox = new QVBoxLayout(how);
    howBox->setContentsMargins(14, 14, 14, 14);
    howBox->setSpacing(12);
    howBox->addWidget(new panel::TextLabel(QStringLiteral("How it works"), 13, QFont::DemiBold, &style::secondaryText));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(10);
    steps->addWidget(step(QStringLiteral("1"), QStringLiteral("Enter your friend's email address")));
    steps->addWidget(step(QStringLiteral("2"), QStringLiteral("They'll receive a friend request notification")));
    steps->addWidget(step(QStringLiteral("3"), QStringLiteral("Once they accept, you can send each other pings!")));
    howBox->addLayout(steps);

    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(20);
    // The answers stand right under the button and the explanation below them, so the field
    // and the last answer are in sight together.
    col->addLayout(emailSection);
    col->addWidget(m_send);
    col->addWidget(m_error);
    col->addWidget(m_copy);
    col->addWidget(m_success);
    col->addWidget(how);
    col->addStretch(1);

    // Kept for revealOutcome(); it is set before the refresh() at the end of the constructor
    // queues the first reveal.
    m_scroll = panel::makeScrollArea(content);
    body()->addWidget(m_scroll, 1);
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        // Nothing is copied without a view model or an invitation text, and the copy is skipped if
        // there is no clipboard.
        if (!m_viewModel || !m_viewModel->invitationText())
            return;
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(*m_viewModel->invitationText());
        // The label stays on kCopied until a new invitation arrives.
        m_copy->setText(kCopied);
        m_copy->update();
    });

    connect(m_email, &QLineEdit::textChanged, this, &AddFriendView::refresh);
    connect(m_send, &QAbstractButton::clicked, this, &AddFriendView::send);
    if (m_viewModel) {
        connect(m_viewModel, &FriendRequestViewModel::isLoadingChanged, this, &AddFriendView::refresh);
        connect(m_viewModel, &FriendRequestViewModel::errorMessageChanged, this, &AddFriendView::refresh);
        connect(m_viewModel, &FriendRequestViewModel::successMessageChanged, this, &AddFriendView::refresh);
        connect(m_viewModel, &FriendRequestViewModel::invitationTextChanged, this, [this] {
            m_copy->setText(kCopyInvitation); // a new invitation is not copied yet
            refresh();
        });
    }
    refresh();
}

bool AddFriendView::hasAddress() const
{
    return !blank(m_email->text());
}

void AddFriendView::refresh()
{
    // Without a view model the button is never busy, and no banner or copy link shows.
    const bool busy = m_viewModel && m_viewModel->isLoading();
    m_send->setLoading(busy);
    // Pale and disabled both follow the blank test, and a running request also disables the button
    // for a filled field.
    m_send->setPale(!hasAddress());
    m_send->setEnabled(hasAddress() && !busy);
    const auto error = m_viewModel ? m_viewModel->errorMessage() : std::nullopt;
    const auto success = m_viewModel ? m_viewModel->successMessage() : std::nullopt;
    m_error->setVisible(error.has_value());
    m_error->messageLabel()->setText(error.value_or(QString()));
    m_success->setVisible(success.has_value());
    m_success->messageLabel()->setText(success.value_or(QString()));
    const bool invitation = m_viewModel && m_viewModel->invitationText();
    m_copy->setVisible(invitation);
    // A new outcome is brought into sight (the banners sit below the explanation).
    const QString outcome = error.value_or(QString()) + QChar(0) + success.value_or(QString())
        + QChar(0) + (invitation ? QStringLiteral("copy") : QString());
    // The key joins the error, the success and whether an invitation exists, with NUL separators
    // between them, so (error "a", no success) gives "a\0\0" and (no error, success "a") gives
    // "\0a\0"; the two are told apart.
    if (outcome != m_shownOutcome) {
        m_shownOutcome = outcome;
        // Queued so the banners' new visibility is laid out before scrolling.
        QTimer::singleShot(0, this, &AddFriendView::revealOutcome);
    }
}

void AddFriendView::revealOutcome()
{
    // Forces the layout now, so newly shown widgets have current geometry.
    if (auto* content = m_scroll->widget(); content && content->layout())
        content->layout()->activate();
    // The answers below the field where they fit, the field itself in any case.
    for (QWidget* w : {static_cast<QWidget*>(m_success), static_cast<QWidget*>(m_copy),
                       static_cast<QWidget*>(m_error)}) {
        // isVisibleTo skips hidden banners; each visible one is scrolled to with a 16 px vertical
        // margin. The field comes last, so it wins when not everything fits.
        if (w->isVisibleTo(this))
            m_scroll->ensureWidgetVisible(w, 0, 16);
    }
    // The field's parent is its rounded box, so the whole box is brought into view.
    m_scroll->ensureWidgetVisible(m_email->parentWidget(), 0, 16);
}

void AddFriendView::send()
{
    // Repeats refresh()'s checks, so a click while a request runs or while the field is blank does
    // nothing.
    if (!m_viewModel || !hasAddress() || m_viewModel->isLoading())
        return;
    // The text goes as typed; the view model trims and checks it.
    [](QPointer<AddFriendView> self, QPointer<FriendRequestViewModel> vm, QString email) -> QCoro::Task<> {
        // The typed text was copied into the frame at the click; clearing the field afterwards
        // fires textChanged and with it refresh().
        auto sending = vm->sendFriendRequest(email);
        co_await std::move(sending);
        // A success, or an invitation recorded without a mail app, is done with the address.
        if (self && vm && (vm->successMessage() || vm->invitationText()))
            self->m_email->clear();
        // Typing goes on in the field, with the answer below it (the busy button took the
        // focus from it, or the person pressed it).
        if (self) {
            // Deferred to the event loop, and skipped if the view is no longer visible by then.
            QTimer::singleShot(0, self, [self] {
                if (self && self->isVisible()) {
                    self->m_email->setFocus(Qt::OtherFocusReason);
                    self->revealOutcome();
                }
            });
        }
    }(this, m_viewModel, m_email->text());
}

void AddFriendView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Each show puts the cursor in the field and, once layout has run, scrolls the outcome into
    // view.
    m_email->setFocus(Qt::OtherFocusReason);
    QTimer::singleShot(0, this, &AddFriendView::revealOutcome);
}
