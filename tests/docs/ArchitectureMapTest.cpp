// docs/architecture.md is checked against the tree: its include table against the
// `#include "..."` lines of src/, both ways, and its seams table against the types it names.
// Each problem names the line of the map that is false.
#include "support/TestUtil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <gtest/gtest.h>

namespace {

// One body row of a Markdown table: its line in the map, its trimmed text, and its trimmed cells.
struct Row {
    int line = 0; // 1-based, in the map
    QString text;
    QStringList cells;
};

// The rows of the Markdown table whose header row is `header` (cells compared trimmed).
QList<Row> tableRows(const QStringList& lines, const QStringList& header)
{
    // Splitting "| a | b |" on '|' gives "", " a ", " b ", "", and mid() drops the first and last
    // pieces, so a row must end in a pipe to keep its last cell; a line with no pipe gives no
    // cells.
    const auto cellsOf = [](const QString& line) {
        QStringList cells = line.trimmed().split('|');
        if (cells.size() < 2)
            return QStringList();
        cells = cells.mid(1, cells.size() - 2);
        for (QString& c : cells)
            c = c.trimmed();
        return cells;
    };
    QList<Row> rows;
    for (int i = 0; i < lines.size(); ++i) {
        // Only the first table whose header matches is read, because of the break below.
        if (!lines[i].trimmed().startsWith('|') || cellsOf(lines[i]) != header)
            continue;
        // Starts two lines down to skip the |---| separator. The body ends at the first line not
        // starting with '|', a blank line included. j + 1 turns the 0-based index into the map's
        // line number.
        for (int j = i + 2; j < lines.size() && lines[j].trimmed().startsWith('|'); ++j)
            rows.append({j + 1, lines[j].trimmed(), cellsOf(lines[j])});
        break;
    }
    return rows;
}

// "model, platform/{auth,cloud}" -> model, platform/auth, platform/cloud.
QStringList expandFolders(const QString& cell)
{
    QStringList out;
    // An item is either a comma-free run holding one {...} group, whose inner commas do not split
    // it, or a plain comma-free run. "model, platform/{auth,cloud}" matches "model", then "
    // platform/{auth,cloud}".
    static const QRegularExpression item(R"(([^,{]*\{[^}]*\}[^,]*|[^,]+))");
    for (auto it = item.globalMatch(cell); it.hasNext();) {
        const QString part = it.next().captured(1).trimmed();
        const qsizetype open = part.indexOf('{');
        if (open < 0) {
            out.append(part);
            continue;
        }
        // Only the first brace group of an item is expanded: head "platform/", choices "auth" and
        // "cloud", tail "", giving platform/auth and platform/cloud.
        const qsizetype close = part.indexOf('}', open);
        const QString head = part.left(open), tail = part.mid(close + 1);
        for (const QString& choice : part.mid(open + 1, close - open - 1).split(','))
            out.append(head + choice.trimmed() + tail);
    }
    return out;
}

// A file that cannot be opened reads as empty text. A source read this way has no includes, and a
// missing map fails the ASSERT_FALSE in the tests.
QString readText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Folders of src/ (relative, "platform/net") that hold sources, with their files.
QMap<QString, QStringList> sourceFolders(const QString& srcDir)
{
    // Keys are folders relative to src/, and files directly in src/ land under ".". QMap keeps the
    // keys sorted, so problems come out in folder order.
    QMap<QString, QStringList> folders;
    const QDir src(srcDir);
    for (QDirIterator it(srcDir, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString rel = src.relativeFilePath(it.next());
        folders[QFileInfo(rel).path()].append(rel);
    }
    return folders;
}

// What is false in the include table of `map` (the map's text) about the tree at `root`.
QStringList includeTableProblems(const QString& map, const QString& root)
{
    const QString srcDir = root + "/src";
    const QMap<QString, QStringList> folders = sourceFolders(srcDir);
    // Header cells must equal these strings exactly after trimming.
    const QList<Row> rows = tableRows(map.split('\n'), {"folder", "may include"});
    if (rows.isEmpty())
        return {"docs/architecture.md has no table headed \"| folder | may include |\""};

    QStringList problems;
    const auto falseRow = [](const Row& row) {
        return QStringLiteral("docs/architecture.md:%1: the row \"%2\" is false: ").arg(row.line).arg(row.text);
    };
    // What one row allows: "everything" turns the include check off, otherwise only the listed
    // folders may be included.
    struct Allowed {
        Row row;
        bool everything = false;
        QSet<QString> folders;
    };
    QHash<QString, Allowed> allowed;
    for (const Row& row : rows) {
        if (row.cells.size() != 2) {
            problems.append(falseRow(row) + "it needs two cells");
            continue;
        }
        const QString folder = row.cells[0];
        // A row for a folder without sources is reported but still recorded, so its list is
        // checked too.
        if (!folders.contains(folder))
            problems.append(falseRow(row) + "src/" + folder + " holds no sources");
        // "everything" and "nothing" are the only keywords. "nothing" leaves the set empty, so any
        // include from another folder is reported.
        Allowed a{row, row.cells[1] == "everything", {}};
        if (!a.everything && row.cells[1] != "nothing") {
            for (const QString& f : expandFolders(row.cells[1])) {
                if (!folders.contains(f))
                    problems.append(falseRow(row) + "\"" + f + "\" is no folder of src/");
                a.folders.insert(f);
            }
        }
        // If two rows name the same folder, insert() keeps the later one.
        allowed.insert(folder, a);
    }

    // Only quoted includes are matched, so <...> includes of Qt or the standard library are never
    // checked. The captured path is taken as relative to src/.
    static const QRegularExpression include(R"(^\s*#\s*include\s+"([^"]+)\")");
    for (auto f = folders.cbegin(); f != folders.cend(); ++f) {
        const auto a = allowed.constFind(f.key());
        if (a == allowed.cend()) {
            problems.append("docs/architecture.md: the include table has no row for src/" + f.key());
            continue;
        }
        QSet<QString> used;
        for (const QString& file : f.value()) {
            const QStringList lines = readText(srcDir + "/" + file).split('\n');
            for (int n = 0; n < lines.size(); ++n) {
                const auto m = include.match(lines[n]);
                if (!m.hasMatch())
                    continue;
                // The target is the include's directory: "platform/net/Http.h" gives
                // "platform/net", while a bare "Foo.h" gives "." and is skipped, like includes
                // within the folder itself.
                const QString target = QFileInfo(m.captured(1)).path();
                if (target == "." || target == f.key())
                    continue;
                used.insert(target);
                if (!a->everything && !a->folders.contains(target))
                    problems.append(falseRow(a->row)
                                    + QStringLiteral("src/%1:%2 includes \"%3\", and %4 is not listed")
                                          .arg(file)
                                          .arg(n + 1)
                                          .arg(m.captured(1), target));
            }
        }
        // The reverse direction: each listed folder must really be included somewhere in this
        // folder, so the map cannot claim more than the tree does. A row set to "everything" has
        // an empty set and is never reported here.
        for (const QString& listed : a->folders) {
            if (!used.contains(listed))
                problems.append(falseRow(a->row) + "it lists " + listed + ", but nothing in src/" + f.key()
                                + " includes a header of it");
        }
    }
    return problems;
}

// Whether `name` ("Type", or "name::" for a namespace) is declared in one of `files`.
bool declares(const QStringList& files, const QString& name)
{
    // A trailing "::" marks a namespace and is cut off before the name is escaped for the pattern.
    const QString id = QRegularExpression::escape(name.endsWith("::") ? name.chopped(2) : name);
    // \b keeps CloudStore from matching CloudStoreImpl, and (?!\s*;) rejects forward declarations
    // such as "class X;". A namespace needs its brace on the same line. MultilineOption lets ^
    // match at each line.
    const QRegularExpression decl(
        name.endsWith("::") ? QStringLiteral(R"(^\s*namespace\s+%1\s*\{)").arg(id)
                            : QStringLiteral(R"(^\s*(template\s*<[^>]*>\s*)?(class|struct)\s+%1\b(?!\s*;))").arg(id),
        QRegularExpression::MultilineOption);
    // The first file that matches decides. An empty list, such as a folder that does not exist,
    // gives false.
    for (const QString& file : files) {
        if (decl.match(readText(file)).hasMatch())
            return true;
    }
    return false;
}

// What is false in the seams table: each name in backticks must be declared (a class or
// struct; "name::", a namespace) in the folder or file of the parentheses right after it,
// else in the folder of the row's interface.
QStringList seamsTableProblems(const QString& map, const QString& root)
{
    const QList<Row> rows = tableRows(map.split('\n'), {"service", "interface", "implementations"});
    if (rows.isEmpty())
        return {"docs/architecture.md has no table headed \"| service | interface | implementations |\""};

    QStringList problems;
    // The first src/ or server/ path in parentheses in the interface cell.
    static const QRegularExpression place(R"(\(((?:src|server)/[^)\s]+)\))");
    // A cell that is nothing but a path, with no parentheses.
    static const QRegularExpression bareFolder(R"(^(?:src|server)/\S+$)");
    // A backticked name, optionally followed by its own path in parentheses. "`SqliteCloudStore`
    // (embedded" has no path there, so that name falls back to the interface folder.
    static const QRegularExpression named(R"(`([^`]+)`(?:\s*\(((?:src|server)/[^)\s]+)\))?)");
    // Plain identifiers only, with an optional trailing "::". "a::b" or "Foo<T>" is reported as
    // naming no type.
    static const QRegularExpression identifier(R"(^[A-Za-z_][A-Za-z0-9_]*(::)?$)");
    for (const Row& row : rows) {
        const QString rowIs =
            QStringLiteral("docs/architecture.md:%1: the row \"%2\" is false: ").arg(row.line).arg(row.text);
        if (row.cells.size() != 3) {
            problems.append(rowIs + "it needs three cells");
            continue;
        }
        // Without an interface folder none of the row's names can be placed, so the whole row is
        // skipped.
        QString interfaceFolder = place.match(row.cells[1]).captured(1);
        if (interfaceFolder.isEmpty() && bareFolder.match(row.cells[1]).hasMatch())
            interfaceFolder = row.cells[1];
        if (interfaceFolder.isEmpty()) {
            problems.append(rowIs + "its interface names no folder");
            continue;
        }
        // A missing folder is reported, yet its names are still checked and will also be reported
        // as not declared.
        if (!QFileInfo::exists(root + "/" + interfaceFolder))
            problems.append(rowIs + interfaceFolder + " does not exist");
        // The service cell is never searched for names.
        for (const QString& cell : {row.cells[1], row.cells[2]}) {
            for (auto it = named.globalMatch(cell); it.hasNext();) {
                const auto m = it.next();
                const QString name = m.captured(1);
                if (!identifier.match(name).hasMatch()) {
                    problems.append(rowIs + "`" + name + "` names no type");
                    continue;
                }
                const QString at = m.captured(2).isEmpty() ? interfaceFolder : m.captured(2);
                // The place may be a single file or a folder. For a folder only its own .h and
                // .cpp files are read, not its subfolders.
                const QFileInfo info(root + "/" + at);
                QStringList files;
                if (info.isFile()) {
                    files.append(info.filePath());
                } else {
                    for (const QFileInfo& f : QDir(info.filePath()).entryInfoList({"*.h", "*.cpp"}, QDir::Files))
                        files.append(f.filePath());
                }
                if (!declares(files, name))
                    problems.append(rowIs + "`" + name + "` is not declared in " + at);
            }
        }
    }
    return problems;
}

QString sourceRoot()
{
    return QDir(testutil::sourceDir()).absolutePath();
}

QString theMap()
{
    return readText(sourceRoot() + "/docs/architecture.md");
}

TEST(ArchitectureMap, IncludeTableSaysWhatEachFolderIncludes)
{
    const QString map = theMap();
    // An empty map would only show up as a "no table" problem, so this stops earlier with a
    // plainer failure.
    ASSERT_FALSE(map.isEmpty());
    const QStringList problems = includeTableProblems(map, sourceRoot());
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

TEST(ArchitectureMap, SeamsTableNamesTypesWhereTheyAre)
{
    const QString map = theMap();
    ASSERT_FALSE(map.isEmpty());
    const QStringList problems = seamsTableProblems(map, sourceRoot());
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// A row made false is found, and the problem names that row.
TEST(ArchitectureMap, FalseRowsAreNamed)
{
    // from is replaced once by to in a copy of the map, and expected must then appear somewhere in
    // the problems.
    struct Case {
        const char* what;
        QString from, to;
        QString expected; // part of the problem's text
    };
    const QList<Case> cases{
        {"an include the row leaves out", "| effects | model |", "| effects | nothing |",
         "the row \"| effects | nothing |\" is false: src/effects/"},
        {"a folder the row lists that nothing includes", "| effects | model |", "| effects | model, lan |",
         "it lists lan, but nothing in src/effects includes"},
        {"a folder that does not exist", "| effects | model |", "| effects | model, sound |",
         "\"sound\" is no folder of src/"},
        {"a folder without a row", "| effects | model |\n", "", "the include table has no row for src/effects"},
        {"an interface in another folder", "`CloudStore` (src/platform/cloud)", "`CloudStore` (src/platform/net)",
         "`CloudStore` is not declared in src/platform/net"},
        {"an implementation in another folder", "`RemoteCloudStore` (src/platform/remote) |", "`RemoteCloudStore` |",
         "`RemoteCloudStore` is not declared in src/platform/cloud"},
        {"a type that does not exist", "`SqliteCloudStore` (embedded", "`SqliteCloudStorage` (embedded",
         "`SqliteCloudStorage` is not declared in src/platform/cloud"},
    };
    const QString map = theMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // from must occur exactly once so the edit lands on the intended row. ASSERT ends the
        // whole test, not just this case.
        ASSERT_EQ(map.count(c.from), 1) << c.from.toStdString();
        QString changed = map;
        changed.replace(changed.indexOf(c.from), c.from.size(), c.to);
        // Both checks run on every case, because the cases edit either table. Removing "| effects
        // | model |\n" whole keeps the table contiguous, so only the missing row is reported.
        const QStringList problems =
            includeTableProblems(changed, sourceRoot()) + seamsTableProblems(changed, sourceRoot());
        EXPECT_TRUE(problems.join('\n').contains(c.expected)) << problems.join('\n').toStdString();
    }
}

} // namespace
