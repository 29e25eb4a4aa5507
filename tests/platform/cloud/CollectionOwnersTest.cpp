// Each collection's name and field names are spelled in its one owning file: a string literal
// of them anywhere else in src/ or server/ fails here. src/model is left out (its JSON codings
// keep their own keys and never meet a document), and so are comments. A word that also names
// something else (an auth claim, a wire field) is allowed in the files listed for it, and each
// such allowance must still be needed.
#include "platform/cloud/FriendRequestsCollection.h"
#include "platform/cloud/FriendsCollection.h"
#include "platform/cloud/PendingInvitesCollection.h"
#include "platform/cloud/UsersCollection.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// One string literal as the scanner found it: escape sequences stay as written, so an escaped
// quote keeps its backslash, and raw strings give only the text between their parentheses; line is
// where the opening quote stands and is used only in failure messages.
struct Literal {
    QString text;
    int line = 0;
};

// Any Unicode letter or number, or '_'; used to walk back over a literal's prefix and over the
// number before an apostrophe.
bool isIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// The string literals of a C++ source, outside comments, character literals and #include
// lines; raw strings and digit separators are understood.
QList<Literal> stringLiterals(const QString& src)
{
    QList<Literal> out;
    const qsizetype n = src.size();
    int line = 1;
    // Bounds-checked peek: reading past the end gives a null QChar, so a lookahead from the last
    // character matches nothing.
    auto at = [&](qsizetype i) { return i < n ? src[i] : QChar(); };
    // Stays true over leading white space, so an indented directive such as "  #  include <x>" is
    // still seen as one.
    bool lineStart = true;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = src[i];
        if (c == QLatin1Char('\n')) {
            ++line;
            lineStart = true;
            continue;
        }
        // Newlines are handled above, so this only skips blanks before the first real character of
        // a line.
        if (lineStart && c.isSpace())
            continue;
        const bool atLineStart = lineStart;
        lineStart = false;
        // Only #include lines are dropped whole, so a quoted include path such as "users/Thing.h"
        // is never read as a literal; any other directive falls through and its strings are still
        // scanned.
        if (atLineStart && c == QLatin1Char('#')) {
            qsizetype j = i + 1;
            while (j < n && (src[j] == QLatin1Char(' ') || src[j] == QLatin1Char('\t')))
                ++j;
            if (src.mid(j, 7) == QLatin1String("include")) {
                // Stops just before the newline so that the next pass of the loop sees it and
                // counts the line.
                while (i + 1 < n && src[i + 1] != QLatin1Char('\n'))
                    ++i;
                continue;
            }
        }
        if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('/')) {
            // As with #include, the newline is left for the loop so that line numbers stay right
            // after a // comment.
            while (i + 1 < n && src[i + 1] != QLatin1Char('\n'))
                ++i;
            continue;
        }
        // Newlines inside a block comment are counted here because the main loop never sees them;
        // after the inner loop i is on the '*', the ++i moves it to the '/', and the for's
        // increment steps past it.
        if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('*')) {
            i += 2;
            while (i < n && !(src[i] == QLatin1Char('*') && at(i + 1) == QLatin1Char('/'))) {
                if (src[i] == QLatin1Char('\n'))
                    ++line;
                ++i;
            }
            ++i;
            continue;
        }
        if (c == QLatin1Char('\'')) {
            // A digit separator (1'000) follows a number, never an identifier.
            qsizetype k = i;
            // Walks back over identifier characters, apostrophes and dots: in 1'000'000 the run
            // before the second apostrophe starts at '1', a digit, so it is a separator; in a('"')
            // the run is empty and in u'x' it starts with a letter, so a character literal is
            // read.
            while (k > 0 && (isIdentChar(src[k - 1]) || src[k - 1] == QLatin1Char('\'') || src[k - 1] == QLatin1Char('.')))
                --k;
            if (k < i && src[k].isDigit())
                continue;
            // Jumps over whatever follows a backslash, so '\'' ends at its last apostrophe and a
            // quote inside a character literal never opens a string.
            for (++i; i < n && src[i] != QLatin1Char('\''); ++i)
                if (src[i] == QLatin1Char('\\'))
                    ++i;
            continue;
        }
        if (c != QLatin1Char('"'))
            continue;
        const int startLine = line;
        qsizetype p = i;
        // Collects the identifier characters glued to the quote: "R" for R"x(...)x", "u" for
        // u"friends", and nothing for QStringLiteral("users") because '(' stops the walk.
        while (p > 0 && isIdentChar(src[p - 1]))
            --p;
        const QString prefix = src.mid(p, i - p);
        // Only these five prefixes make a raw string; any other glued identifier, such as u or L,
        // is read as an ordinary literal.
        if (prefix.endsWith(QLatin1Char('R')) &&
            (prefix == QLatin1String("R") || prefix == QLatin1String("u8R") || prefix == QLatin1String("uR") ||
             prefix == QLatin1String("UR") || prefix == QLatin1String("LR"))) {
            const qsizetype open = src.indexOf(QLatin1Char('('), i);
            // The close is ')' plus the delimiter between the quote and '(' plus '"': for R"x(a
            // "quoted" )" text)x" the delimiter is x, so the inner )" does not end the string.
            const QString close = QLatin1Char(')') + src.mid(i + 1, open - i - 1) + QLatin1Char('"');
            const qsizetype end = src.indexOf(close, open);
            // An unclosed raw string takes the rest of the source and ends the scan.
            const qsizetype stop = end < 0 ? n : end;
            const QString text = src.mid(open + 1, stop - open - 1);
            // The scan jumps over these newlines, so they are counted here to keep later line
            // numbers right.
            line += int(text.count(QLatin1Char('\n')));
            out.append({text, startLine});
            // Leaves i on the closing quote, which the for's increment then steps past.
            i = end < 0 ? n : end + close.size() - 1;
            continue;
        }
        QString text;
        // An ordinary literal ends at its closing quote or, when it has none, at the newline,
        // which the main loop then counts; a backslash is copied along with the character after
        // it, so an escaped quote never ends the text.
        for (++i; i < n && src[i] != QLatin1Char('"') && src[i] != QLatin1Char('\n'); ++i) {
            if (src[i] == QLatin1Char('\\') && i + 1 < n) {
                text += src[i];
                ++i;
            }
            text += src[i];
        }
        // Empty literals are kept too; they never equal a name or a field.
        out.append({text, startLine});
    }
    return out;
}

// Whether a literal spells a collection name: the whole text, or one segment of a path.
bool spellsCollection(const QString& literal, const QString& name)
{
    return literal.split(QLatin1Char('/')).contains(name);
}

// A collection word that may also appear in the listed files for another reason; what is shown
// when an allowance is no longer used.
struct OtherMeaning {
    QString word;
    QStringList files; // relative to the source tree
    QString what;
};

struct Collection {
    QString owner; // the owning header; its .cpp of the same name owns the words too
    QString name;
    QStringList fields;
    // Each word here must be the collection's name or one of its fields, which
    // OwnersSpellTheirWordsAndEveryAllowanceIsNeeded checks.
    QList<OtherMeaning> otherMeanings;
};

// File list shared by the allowance entries for words that also occur in sign-in requests, replies
// and claims.
const QStringList kAuthWire{
    QStringLiteral("src/platform/auth/LocalIssuer.cpp"), QStringLiteral("src/platform/auth/SignInRules.cpp"),
    QStringLiteral("src/platform/remote/RemoteAuthService.cpp"), QStringLiteral("server/ServerAuth.cpp"),
    QStringLiteral("server/CloudServer.cpp"), QStringLiteral("src/accounts/ZohoAuthProvider.cpp")};
// File list shared by the allowance entries for words that are also local-network message fields.
const QStringList kLanWire{QStringLiteral("src/lan/LANMessage.cpp"), QStringLiteral("src/lan/LANMessageCodec.cpp")};

const QList<Collection>& collections()
{
    // Built once on first call; the first four rows take their words from the owners' own
    // constants, and the last spells them inline and is checked only when activeCollections finds
    // its header; this file sits under tests/, outside the scanned trees, so its own literals are
    // never flagged.
    static const QList<Collection> table{
        {QStringLiteral("src/platform/cloud/UsersCollection.h"),
         userscollection::kCollection,
         userscollection::fieldNames(),
         {{QStringLiteral("email"), kAuthWire, QStringLiteral("an auth claim, an auth request's or reply's field, an OAuth scope")},
          {QStringLiteral("name"),
           {QStringLiteral("src/platform/auth/LocalIssuer.cpp"), QStringLiteral("src/platform/auth/SignInRules.cpp"),
            QStringLiteral("src/lan/LANKeptFriends.cpp")},
           QStringLiteral("an auth claim, a key of the kept friends' file")},
          {QStringLiteral("status"), kLanWire, QStringLiteral("a local-network message field")}}},
        {QStringLiteral("src/platform/cloud/FriendsCollection.h"), friendscollection::kCollection,
         friendscollection::fieldNames(),
         {{QStringLiteral("friends"), {QStringLiteral("src/lan/LANKeptFriends.cpp")},
           QStringLiteral("a key of the kept friends' file")}}},
        {QStringLiteral("src/platform/cloud/FriendRequestsCollection.h"),
         friendrequestscollection::kCollection,
         friendrequestscollection::fieldNames(),
         {{QStringLiteral("status"), kLanWire, QStringLiteral("a local-network message field")}}},
        {QStringLiteral("src/platform/cloud/PendingInvitesCollection.h"), pendinginvitescollection::kCollection,
         pendinginvitescollection::fieldNames(), {}},
        // Checked once its owner is in the tree.
        {QStringLiteral("src/platform/cloud/IncomingPingsCollection.h"),
         QStringLiteral("incoming_pings"),
         {QStringLiteral("message"), QStringLiteral("sender_id"), QStringLiteral("sender_name"), QStringLiteral("timestamp"),
          QStringLiteral("read"), QStringLiteral("is_urgent"), QStringLiteral("is_silent"), QStringLiteral("effect"),
          QStringLiteral("ping_id")},
         {{QStringLiteral("message"),
           kLanWire + QStringList{QStringLiteral("src/arrival/QueuedPing.cpp"), QStringLiteral("src/platform/cloud/CloudWire.cpp"),
                                  QStringLiteral("src/platform/remote/RemoteAuthService.cpp")},
           QStringLiteral("a local-network or server message field, a queued ping's JSON key")},
          {QStringLiteral("timestamp"),
           kLanWire + QStringList{QStringLiteral("src/arrival/QueuedPing.cpp"), QStringLiteral("src/platform/cloud/CloudWire.cpp")},
           QStringLiteral("a local-network or server message field, a queued ping's JSON key")},
          {QStringLiteral("effect"), kLanWire, QStringLiteral("a local-network message field")}}},
    };
    return table;
}

// Empty when the variable is not set, which SourcesAreFound reports as a failure.
QString sourceRoot()
{
    return qEnvironmentVariable("BRELVO_SOURCE_DIR");
}

bool exists(const QString& relative)
{
    return QFileInfo::exists(sourceRoot() + QLatin1Char('/') + relative);
}

// Chops the two-character ".h" and adds ".cpp": UsersCollection.h also brings UsersCollection.cpp;
// both are returned even if the .cpp does not exist, and a missing file simply adds no literals.
QStringList ownerFiles(const Collection& c)
{
    QString cpp = c.owner;
    cpp.chop(2);
    return {c.owner, cpp + QStringLiteral(".cpp")};
}

// Keeps only the rows whose owning header exists under the source root, so a row can stay in the
// table and is skipped until that header appears.
QList<Collection> activeCollections()
{
    QList<Collection> out;
    for (const Collection& c : collections())
        if (exists(c.owner))
            out.append(c);
    return out;
}

// Relative path -> literals, for every source of src/ and server/ outside src/model.
const QHash<QString, QList<Literal>>& scannedSources()
{
    // Scanned once per test process and shared by every test below; a file that cannot be opened
    // is left out instead of failing.
    static const QHash<QString, QList<Literal>> sources = [] {
        QHash<QString, QList<Literal>> out;
        const QDir root(sourceRoot());
        for (const QString& top : {QStringLiteral("src"), QStringLiteral("server")}) {
            QDirIterator it(root.filePath(top), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString relative = root.relativeFilePath(it.next());
                // These paths are relative to the root with '/' separators, the same form the
                // allowance lists and owner paths use.
                if (relative.startsWith(QLatin1String("src/model/")))
                    continue;
                QFile f(it.filePath());
                if (f.open(QIODevice::ReadOnly))
                    out.insert(relative, stringLiterals(QString::fromUtf8(f.readAll())));
            }
        }
        return out;
    }();
    return sources;
}

// asCollection picks piece-wise path matching over whole-text equality, as for a collection name.
bool spells(const QList<Literal>& literals, const QString& word, bool asCollection)
{
    for (const Literal& l : literals)
        if (asCollection ? spellsCollection(l.text, word) : l.text == word)
            return true;
    return false;
}

TEST(CollectionOwnersTest, ReadsTheLiteralsOfASource)
{
    struct Case {
        const char* source;
        QStringList literals;
    };
    // Each case pairs a source fragment with the literals expected from it, in order: prefixed
    // literals, both kinds of comment, character literals that hold quotes and backslashes, digit
    // separators, spaced #include lines, a raw string that contains )", and // inside a literal.
    const QList<Case> cases{
        {R"(f(QStringLiteral("users"), u"friends"_s);)", {"users", "friends"}},
        {"// \"users\" in a comment\n/* \"friends\"\n \"to_email\" */ x(\"status\");", {"status"}},
        {R"(a('"'); b("\"name\""); c('\\'); d("email");)", {R"(\"name\")", "email"}},
        {"int n = 1'000'000; s(\"invites\"); char q = '\\'';", {"invites"}},
        {"#include \"users/Thing.h\"\n  #  include <x>\nauto r = R\"x(a \"quoted\" )\" text)x\"; t(\"added_at\");",
         {R"y(a "quoted" )" text)y", "added_at"}},
        {"url(\"https://host//friends\"); // \"users\"", {"https://host//friends"}},
    };
    for (const Case& c : cases) {
        QStringList got;
        for (const Literal& l : stringLiterals(QString::fromUtf8(c.source)))
            got << l.text;
        EXPECT_EQ(got, c.literals) << c.source;
    }
    EXPECT_TRUE(spellsCollection(QStringLiteral("users/"), QStringLiteral("users")));
    EXPECT_TRUE(spellsCollection(QStringLiteral("users/*/friends"), QStringLiteral("friends")));
    EXPECT_FALSE(spellsCollection(QStringLiteral("/lan_keys/"), QStringLiteral("users")));
    EXPECT_FALSE(spellsCollection(QStringLiteral("friends can now find you"), QStringLiteral("friends")));
}

TEST(CollectionOwnersTest, SourcesAreFound)
{
    ASSERT_FALSE(sourceRoot().isEmpty()) << "BRELVO_SOURCE_DIR is not set";
    const QHash<QString, QList<Literal>>& sources = scannedSources();
    // Guards against a wrong root: with nothing scanned, the ownership test would find no
    // spellings and pass anyway, so two known files must be present.
    for (const QString& known : {QStringLiteral("src/platform/cloud/CloudRules.cpp"), QStringLiteral("server/CloudServer.cpp")})
        EXPECT_TRUE(sources.contains(known)) << qPrintable(known);
}

TEST(CollectionOwnersTest, EachNameAndFieldIsSpelledByItsOwnerOnly)
{
    const QList<Collection> active = activeCollections();
    // Also keeps the check from passing with nothing to check when no owner header is found.
    ASSERT_FALSE(active.isEmpty());
    // Every word an owner holds, and the files that may spell it.
    QHash<QString, QSet<QString>> allowed;
    QHash<QString, QString> whose; // word -> the collections that hold it, for the message
    // Names are matched by path piece and fields by whole text; if one collection's name were
    // another's field, piece matching would win for both.
    QHash<QString, bool> isName;
    // A word held by more than one collection, such as status, collects every owner's files in
    // allowed, so any of those owners may spell it.
    for (const Collection& c : active) {
        for (const QString& word : QStringList{c.name} + c.fields) {
            for (const QString& f : ownerFiles(c))
                allowed[word].insert(f);
            // Joins the names of the collections that hold the word with ", " for the failure
            // message.
            whose[word] += (whose[word].isEmpty() ? QString() : QStringLiteral(", ")) + c.name;
        }
        isName[c.name] = true;
        // Other meanings only add files to a word's allowance; they never add words, so only names
        // and fields are searched for.
        for (const OtherMeaning& m : c.otherMeanings)
            for (const QString& f : m.files)
                allowed[m.word].insert(f);
    }
    const QHash<QString, QList<Literal>>& sources = scannedSources();
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        for (const Literal& l : it.value()) {
            for (auto w = whose.cbegin(); w != whose.cend(); ++w) {
                // For example, "users/abc" hits a name users as one of its pieces, while "status:
                // ok" does not hit a field status because fields must match the whole literal.
                const bool hit = isName.value(w.key()) ? spellsCollection(l.text, w.key()) : l.text == w.key();
                if (hit && !allowed.value(w.key()).contains(it.key()))
                    ADD_FAILURE() << qPrintable(it.key()) << ":" << l.line << ": \"" << qPrintable(l.text)
                                  << "\" spells \"" << qPrintable(w.key()) << "\" of " << qPrintable(w.value())
                                  << "; use the constants of its owner instead";
            }
        }
    }
}

TEST(CollectionOwnersTest, OwnersSpellTheirWordsAndEveryAllowanceIsNeeded)
{
    const QHash<QString, QList<Literal>>& sources = scannedSources();
    for (const Collection& c : activeCollections()) {
        QList<Literal> own;
        for (const QString& f : ownerFiles(c))
            own += sources.value(f);
        // An owner must hold its name as a whole literal; a path that only contains it as a piece
        // is not enough.
        EXPECT_TRUE(spells(own, c.name, false)) << qPrintable(c.owner) << " does not spell " << qPrintable(c.name);
        for (const QString& field : c.fields)
            EXPECT_TRUE(spells(own, field, false)) << qPrintable(c.owner) << " does not spell " << qPrintable(field);
        for (const OtherMeaning& m : c.otherMeanings) {
            // An allowance may only cover a word its collection actually holds.
            EXPECT_TRUE(c.fields.contains(m.word) || c.name == m.word) << qPrintable(m.word);
            // Every listed file must still spell the word exactly, so an allowance that is no
            // longer needed fails until it is removed.
            for (const QString& f : m.files)
                EXPECT_TRUE(spells(sources.value(f), m.word, false))
                    << qPrintable(f) << " no longer spells \"" << qPrintable(m.word) << "\" (" << qPrintable(m.what)
                    << "): drop it from the allowance";
        }
    }
}

} // namespace
