#pragma once
// The root of the tray window. It shows, first rule first: the offline screen while there is
// no network; the sign-in screen while nobody is signed in; profile set-up while the profile is
// incomplete; otherwise the panel. A page is built only when the branch changes; the page that
// leaves is discarded with its state.
#include <QPointer>
#include <QWidget>
#include <functional>

class NetworkMonitor;
class SessionSource;

class ContentView : public QWidget {
    Q_OBJECT
public:
    enum class Branch { offline, signIn, profileSetup, panel };
    Q_ENUM(Branch)

    using PageFactory = std::function<QWidget*(Branch)>;

    static Branch branchFor(bool connected, bool hasUserSession, bool needsProfileSetup);
    // The pages without an account view model: makeAppPage(branch, nullptr) (AppPages.h);
    // the application passes appPageFactory(its AuthViewModel) instead.
    static QWidget* makeDefaultPage(Branch branch);

    // network and session must outlive the view. `factory` builds the page of a branch
    // (makeDefaultPage when empty).
    ContentView(NetworkMonitor* network, SessionSource* session, PageFactory factory = {},
                QWidget* parent = nullptr);

    Branch branch() const { return m_branch; }
    QWidget* page() const { return m_page; }

signals:
    void branchChanged(ContentView::Branch branch);

private:
    void evaluate();
    void build(Branch branch);

    QPointer<NetworkMonitor> m_network;
    QPointer<SessionSource> m_session;
    PageFactory m_factory;
    Branch m_branch = Branch::offline;
    QPointer<QWidget> m_page;
};
