// Running the program under test as a user whom file modes bind: as root,
// the user "nobody", in a folder handed to it.
#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Terminal.h"

// File modes bind only a user the kernel holds to them. Run as root, the
// program runs as "nobody" for these tests, in a folder given to it.
struct TPlainUser {
    uid_t Uid;
    gid_t Gid;
};

inline std::optional<TPlainUser> PlainUser() {
    if (::geteuid() != 0) return TPlainUser{::geteuid(), ::getegid()};
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return TPlainUser{pw->pw_uid, pw->pw_gid};
}

// Hands the folder, everything in it and the devices' terminals to the user.
inline void GiveTo(const TPlainUser& user, const std::string& folder, const std::vector<std::string>& terminals) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(folder.c_str(), user.Uid, user.Gid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), user.Uid, user.Gid), 0) << entry.path();
    for (const std::string& t : terminals) ASSERT_EQ(::chown(t.c_str(), user.Uid, user.Gid), 0) << t;
}

inline TTerminal::ChildStep RunAs(const TPlainUser& user) {
    if (::geteuid() != 0) return nullptr;
    return [user] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.Gid) != 0 || ::setuid(user.Uid) != 0) ::_exit(125);
    };
}
