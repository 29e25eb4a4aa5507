#pragma once
// The signed-in account as the auth service reports it.
#include <QString>
#include <QUrl>
#include <optional>

struct User {
    QString uid; // 28 characters; the id of the account's profile document
    std::optional<QString> email;
    std::optional<QString> displayName;
    std::optional<QUrl> photoURL;

    friend bool operator==(const User&, const User&) = default;
};
