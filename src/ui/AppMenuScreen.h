#pragma once
// The panel's screens. The composer's screen carries the friend it was opened for, as that
// friend was when the row was chosen.
#include "model/Friend.h"

struct AppMenuScreen {
    enum class Kind { main, messageSelection, addFriend, settings, account };

    Kind kind = Kind::main;
    Friend recipient; // messageSelection only

    static AppMenuScreen main() { return {Kind::main, {}}; }
    static AppMenuScreen messageSelection(const Friend& f) { return {Kind::messageSelection, f}; }
    static AppMenuScreen addFriend() { return {Kind::addFriend, {}}; }
    static AppMenuScreen settings() { return {Kind::settings, {}}; }
    static AppMenuScreen account() { return {Kind::account, {}}; }
};
