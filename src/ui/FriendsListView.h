#pragma once
// The friends tab: a search field over the friends' names, the matching friends as rows,
// and a placeholder when there is nothing to list (no friends at all, or no match). A click
// on a row and a row's "Remove Friend" are reported; the list changes no data.
#include "model/Friend.h"

#include <QHash>
#include <QList>
#include <QWidget>

class AvatarLoader;
class CrossFade;
class FriendRowView;
class FriendRowsColumn;
class LANPeerRegistry;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class QVariantAnimation;
class SymbolButton;
class UserPreferences;

// The symbol, title and hint of an empty list, centred.
class EmptyListView : public QWidget {
    Q_OBJECT
public:
    EmptyListView(const QString& symbol, const QString& title, const QString& hint, QWidget* parent = nullptr);

    void setHint(const QString& hint);
    QString title() const;
    QString hint() const;

protected:
    void changeEvent(QEvent* e) override;

private:
    void applyAppearance();

    QString m_symbolName;
    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_hint;
};

class FriendsListView : public QWidget {
    Q_OBJECT
public:
    static inline const QString kSearchPrompt = QStringLiteral("Search friends...");

    // `preferences` and `peers` must outlive the list; `loader` null: AvatarLoader::shared().
    FriendsListView(UserPreferences* preferences, LANPeerRegistry* peers, AvatarLoader* loader = nullptr,
                    QWidget* parent = nullptr);

    void setFriends(const QList<Friend>& friends);
    const QList<Friend>& friends() const { return m_friends; }
    QList<Friend> filteredFriends() const;

    QLineEdit* searchField() const { return m_search; }
    QWidget* searchBar() const { return m_searchBar; }
    SymbolButton* clearButton() const { return m_clear; }
    EmptyListView* emptyView() const { return m_empty; }
    EmptyListView* noResultsView() const { return m_noResults; }
    QScrollArea* scrollArea() const { return m_scroll; }
    // The rows built so far, in list order: rows are built as they come near the visible part.
    QList<FriendRowView*> rows() const { return m_rows; }
    // The placeholder or the rows' scroll area, whichever is shown.
    QWidget* shownContent() const;
    // Where the rows are drawn, the rows that leave (their pictures, fading where they were),
    // and the animation that moves rows into new places, fades new ones in and old ones out.
    QWidget* rowsColumn() const;
    QList<QRect> leavingRows() const;
    QVariantAnimation* rowsAnimation() const { return m_rowsAnim; }
    // The fade of what is shown when the clear button brings the list back.
    CrossFade* contentFade() const { return m_contentFade; }
    // Where the row at `index` of the list stands once nothing moves.
    static QRect rowRect(int index, int columnWidth);

signals:
    void friendSelected(const Friend& f);
    void removeFriendRequested(const Friend& f);

protected:
    void changeEvent(QEvent* e) override;

private:
    void refresh();
    void rebuildRows(const QList<Friend>& shown, bool ease);
    FriendRowView* makeRow(const Friend& f);
    int rowsNeeded() const;
    void buildMoreRows();
    void orderTabStops();
    void startRowsAnimation(const QStringList& before, const QList<FriendRowView*>& added,
                            const QList<FriendRowView*>& leaving);
    void placeRows();
    void endRowsAnimation();
    int columnHeight(int rows) const;

    static constexpr int kRowSpacing = 4;
    static constexpr int kPadding = 8;
    static constexpr int kRowsMs = 200;
    static constexpr int kClearMs = 150;

    UserPreferences* m_preferences;
    LANPeerRegistry* m_peers;
    AvatarLoader* m_loader;
    QList<Friend> m_friends;
    QList<Friend> m_shown;
    QWidget* m_searchBar;
    QLabel* m_magnifier;
    QLineEdit* m_search;
    SymbolButton* m_clear;
    QVariantAnimation* m_clearAnim = nullptr;
    QStackedLayout* m_stack;
    EmptyListView* m_empty;
    EmptyListView* m_noResults;
    QScrollArea* m_scroll = nullptr;
    FriendRowsColumn* m_rowsHost;
    QList<FriendRowView*> m_rows;
    // While rows move: where each started, the opacity new rows started at, and the height the
    // column started at.
    QVariantAnimation* m_rowsAnim;
    QHash<FriendRowView*, qreal> m_fromY;
    QHash<FriendRowView*, qreal> m_fromOpacity;
    qreal m_fromHeight = 0;
    // The change of what is shown when the clear button empties the search.
    CrossFade* m_contentFade;
    bool m_fadeContent = false;
};
