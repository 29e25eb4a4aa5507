#include "ui/AddFriendView.h"

#include "cloud/FriendRequestViewModel.h"
#include "ui/ProfileSetupView.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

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
    auto* badge = new panel::RoundedBox(9, [] { return style::withOpacity(style::blue(), 0.8); });
    badge->setFixedSize(18, 18);
    auto* digit = new panel::TextLabel(number, 11, QFont::Bold, [] { return QColor(Qt::white); }, badge);
    digit->setAlignment(Qt::AlignCenter);
    digit->setGeometry(0, 0, 18, 18);
    auto* label = new panel::TextLabel(text, 12, QFont::Normal, &style::secondaryText);
    label->setWordWrap(true);
    row->addWidget(badge, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    return w;
}

// Leading and trailing white space and line breaks removed.
bool blank(const QString& text)
{
    return text.trimmed().isEmpty();
}

} // namespace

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
{
    m_send->setText(QStringLiteral("Send Request"));
    m_send->setSymbol(QStringLiteral("paperplane.fill"));
    m_send->setPaleOpacity(0.4);
    m_email->setFrame(false);
    m_email->setFont(style::systemFont(14));
    m_email->setPlaceholderText(QStringLiteral("friend@example.com"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_email->setTextMargins(14, 12, 14, 12);
    m_email->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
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
    col->addLayout(emailSection);
    col->addWidget(m_send);
    col->addWidget(how);
    col->addWidget(m_error);
    col->addWidget(m_success);
    col->addStretch(1);

    body()->addWidget(panel::makeScrollArea(content), 1);

    connect(m_email, &QLineEdit::textChanged, this, &AddFriendView::refresh);
    connect(m_send, &QAbstractButton::clicked, this, &AddFriendView::send);
    if (m_viewModel) {
        connect(m_viewModel, &FriendRequestViewModel::isLoadingChanged, this, &AddFriendView::refresh);
        connect(m_viewModel, &FriendRequestViewModel::errorMessageChanged, this, &AddFriendView::refresh);
        connect(m_viewModel, &FriendRequestViewModel::successMessageChanged, this, &AddFriendView::refresh);
    }
    refresh();
}

bool AddFriendView::hasAddress() const
{
    return !blank(m_email->text());
}

void AddFriendView::refresh()
{
    const bool busy = m_viewModel && m_viewModel->isLoading();
    m_send->setLoading(busy);
    m_send->setPale(!hasAddress());
    m_send->setEnabled(hasAddress() && !busy);
    const auto error = m_viewModel ? m_viewModel->errorMessage() : std::nullopt;
    const auto success = m_viewModel ? m_viewModel->successMessage() : std::nullopt;
    m_error->setVisible(error.has_value());
    m_error->messageLabel()->setText(error.value_or(QString()));
    m_success->setVisible(success.has_value());
    m_success->messageLabel()->setText(success.value_or(QString()));
}

void AddFriendView::send()
{
    if (!m_viewModel || !hasAddress() || m_viewModel->isLoading())
        return;
    // The text goes as typed; the view model trims and checks it.
    [](QPointer<AddFriendView> self, QPointer<FriendRequestViewModel> vm, QString email) -> QCoro::Task<> {
        auto sending = vm->sendFriendRequest(email);
        co_await std::move(sending);
        if (self && vm && vm->successMessage())
            self->m_email->clear();
    }(this, m_viewModel, m_email->text());
}

void AddFriendView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    m_email->setFocus();
}
