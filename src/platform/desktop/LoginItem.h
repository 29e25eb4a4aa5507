#pragma once
// The login item: an XDG autostart entry (<XDG config home>/autostart/brelvo.desktop) that
// starts the program when the user logs in. An entry the user turned off (Hidden=true) is
// theirs: it is rewritten only when the user turns launching at login on in the program, and
// never removed. A program run from a build folder never replaces an entry that starts an
// installed program. A write or removal that fails is logged in one line.
#include <QString>
#include <QStringList>

class LoginItem {
public:
    // dir: the autostart folder; command: the program and its arguments.
    explicit LoginItem(QString dir = defaultDirectory(), QStringList command = defaultCommand());

    // <XDG config home>/autostart.
    static QString defaultDirectory();
    // This program's own path; behind "env XDG_CONFIG_HOME=..." when the profile has a
    // config home of its own (not ~/.config).
    static QStringList defaultCommand();
    // Whether `program` lies in a CMake build folder (one of its folders holds CMakeCache.txt).
    static bool isBuildFolderProgram(const QString& program);

    QString filePath() const;
    // The entry as written.
    QString contents() const;
    // Whether the entry exists with Hidden=true in its main group.
    bool isHidden() const;

    // What registerItem does with an entry the user hid.
    enum class HiddenEntry { keep, replace };

    // Writes the entry when it differs; false when it could not be written. An entry with
    // Hidden=true is left as it is (and counts as success) unless `hidden` is replace.
    bool registerItem(HiddenEntry hidden = HiddenEntry::keep);
    // Removes the entry; false when it could not be removed. A hidden entry stays.
    bool unregisterItem();

    // One argument of an Exec key: quoted and escaped by the Desktop Entry rules when it
    // holds a reserved character, with "%" doubled and the file's own backslash escape.
    static QString execArgument(const QString& argument);
    // A whole Exec value.
    static QString execLine(const QStringList& command);
    // The arguments of an Exec value as read from the file (the reverse of execLine; field
    // codes such as %u are dropped).
    static QStringList parseExecLine(const QString& value);
    // The program a command starts: past "env" and its NAME=value arguments.
    static QString commandProgram(const QStringList& command);

private:
    // The command of the entry on disk (empty when there is none or it has no Exec key).
    QStringList existingCommand() const;
    QString contentsFor(const QStringList& command) const;

    QString m_dir;
    QStringList m_command;
};
