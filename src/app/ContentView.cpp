/*
 * Keeps exactly one page in the root view, the one for the current branch. The constructor
 * computes the branch from the network and session sources and builds its page. After that, every
 * change signal from either source reruns evaluate(), which rebuilds only when the branch differs
 * or the page has gone. A missing network monitor counts as connected, and a missing session
 * source counts as signed out with no set-up needed.
 */
#include "app/ContentView.h"

#include "app/AppPages.h"
#include "app/SessionSource.h"
#include "services/NetworkMonitor.h"
#include "ui/PanelKeys.h"

#include <QVBoxLayout>

// The checks run in priority order, so a connected user who is signed in with an incomplete
// profile gets profileSetup, while a disconnected user gets offline no matter what the session
// says.
ContentView::Branch ContentView::branchFor(bool connected, bool hasUserSession,
                                           bool needsProfileSetup)
{
    if (!connected)
        return Branch::offline;
    if (!hasUserSession)
        return Branch::signIn;
    if (needsProfileSetup)
        return Branch::profileSetup;
    return Branch::panel;
}

QWidget* ContentView::makeDefaultPage(Branch branch)
{
    return makeAppPage(branch, nullptr);
}

ContentView::ContentView(NetworkMonitor* network, SessionSource* session, PageFactory factory,
                         QWidget* parent)
    : QWidget(parent)
    , m_network(network)
    , m_session(session)
    , m_factory(factory ? std::move(factory) : PageFactory(&ContentView::makeDefaultPage))
{
    setFixedSize(280, 400);
    panel::enableKeyboard(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_network)
        connect(m_network, &NetworkMonitor::isConnectedChanged, this, &ContentView::evaluate);
    if (m_session)
        connect(m_session, &SessionSource::changed, this, &ContentView::evaluate);
    const bool connected = !m_network || m_network->isConnected();
    m_branch = branchFor(connected, m_session && m_session->hasUserSession(),
                         m_session && m_session->needsProfileSetup());
    build(m_branch);
}

void ContentView::evaluate()
{
    const bool connected = !m_network || m_network->isConnected();
    const Branch next = branchFor(connected, m_session && m_session->hasUserSession(),
                                  m_session && m_session->needsProfileSetup());
    // The m_page check rebuilds the same branch when its page was destroyed elsewhere or the
    // factory returned null, because the QPointer then reads null.
    if (next == m_branch && m_page)
        return;
    m_branch = next;
    build(next);
    // This signal is emitted only on a rebuild after construction, never from the constructor.
    emit branchChanged(next);
}

void ContentView::build(Branch branch)
{
    if (m_page) {
        m_page->hide();
        layout()->removeWidget(m_page);
        m_page->deleteLater(); // may be inside one of its own signals
    }
    // A null page leaves the view empty until the next change signal retries.
    m_page = m_factory(branch);
    if (m_page) {
        // Reparenting makes this view own the page, so the page is deleted along with the view if
        // it is never replaced.
        m_page->setParent(this);
        layout()->addWidget(m_page);
        m_page->show();
    }
}
