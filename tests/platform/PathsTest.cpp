#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Paths.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string AccountHome() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_dir : "";
}

TEST(Paths, UserConfigFolderFollowsXdgConfigHomeThenHome) {
    struct Case {
        const char* Xdg;
        const char* Home;
        std::string Folder;
    };
    const std::string account = AccountHome() + (AccountHome().ends_with('/') ? "" : "/") + ".config/hartcon/";
    const Case cases[] = {
        {"/x/cfg", "/home/u", "/x/cfg/hartcon/"},
        {"/x/cfg/", "/home/u", "/x/cfg/hartcon/"},
        // Empty or relative values are ignored, as if unset.
        {"", "/home/u", "/home/u/.config/hartcon/"},
        {"cfg", "/home/u/", "/home/u/.config/hartcon/"},
        {nullptr, "/home/u", "/home/u/.config/hartcon/"},
        {nullptr, nullptr, account},
        {nullptr, "", account},
        {nullptr, "home", account},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::UserConfigFolder(c.Xdg, c.Home), c.Folder)
            << (c.Xdg ? c.Xdg : "(unset)") << " " << (c.Home ? c.Home : "(unset)");
}

// A prefix as an install lays it out: <prefix>/bin and <prefix>/share/hartcon.
class InstallTree : public TTempDir {
public:
    InstallTree() {
        fs::create_directories(File("usr/bin"));
        fs::create_directories(File("usr/share/hartcon"));
        fs::create_directories(File("portable"));
        fs::create_directories(File("config/hartcon"));
    }
    std::string Bin() const { return File("usr/bin/"); }
    std::string Portable() const { return File("portable/"); }
    std::string Config() const { return File("config/hartcon/"); }
};

TEST(Paths, InstalledDataFolderIsFoundFromTheExecutablesFolder) {
    InstallTree tree;
    EXPECT_EQ(platform::InstalledDataFolder(tree.Bin()), tree.File("usr/share/hartcon/"));
    EXPECT_EQ(platform::InstalledDataFolder(tree.Portable()), "");
}

TEST(Paths, OptionsLiveBesideAPortableExecutableAndInTheConfigFolderForAnInstalledOne) {
    InstallTree tree;
    struct Case {
        const char* What;
        std::string ExeDir;
        std::string ConfigFolder;
        std::string Path;
        bool InConfigFolder;
    };
    const Case cases[] = {
        {"portable", tree.Portable(), tree.Config(), tree.Portable() + "Options.ini", false},
        // Even where the user may write the installed folder (root in /usr/bin).
        {"installed", tree.Bin(), tree.Config(), tree.Config() + "Options.ini", true},
        {"no config folder known", tree.Bin(), "", tree.Bin() + "Options.ini", false},
    };
    for (const Case& c : cases) {
        const platform::TOptionsLocation at = platform::OptionsLocation(c.ExeDir, c.ConfigFolder);
        EXPECT_EQ(at.Path, c.Path) << c.What;
        EXPECT_EQ(at.InConfigFolder, c.InConfigFolder) << c.What;
    }

    // A file already beside an installed executable stays in use, whatever it is.
    ASSERT_EQ(::symlink("nowhere", (tree.Bin() + "Options.ini").c_str()), 0);
    const platform::TOptionsLocation kept = platform::OptionsLocation(tree.Bin(), tree.Config());
    EXPECT_EQ(kept.Path, tree.Bin() + "Options.ini");
    EXPECT_FALSE(kept.InConfigFolder);
}

// Folder modes bind only a user the kernel holds to them: as root the check
// runs in a child that has become "nobody".
TEST(Paths, APortableExecutableInAFolderTheUserMayNotWriteUsesTheConfigFolder) {
    InstallTree tree;
    ASSERT_EQ(::chmod(tree.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.Portable().c_str(), 0555), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (pw == nullptr || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(125);
        }
        const platform::TOptionsLocation at = platform::OptionsLocation(tree.Portable(), tree.Config());
        ::_exit(at.Path == tree.Config() + "Options.ini" && at.InConfigFolder ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(tree.Portable().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Paths, TheWorkingCopyOfADataFileComesFirstTheInstalledOneNext) {
    TTempDir dir;
    dir.Write("working.xml", "<r/>");
    dir.Write("installed.xml", "<r/>");
    ASSERT_EQ(::symlink("nowhere", dir.File("dangling.xml").c_str()), 0);
    dir.Write("file", "");
    struct Case {
        std::string Working;
        std::string Installed;
        std::string Chosen;
    };
    const Case cases[] = {
        {dir.File("working.xml"), dir.File("installed.xml"), dir.File("working.xml")},
        {dir.File("missing.xml"), dir.File("installed.xml"), dir.File("installed.xml")},
        {dir.File("file/x.xml"), dir.File("installed.xml"), dir.File("installed.xml")},
        // A broken working copy is the one that fails, not passed over.
        {dir.File("dangling.xml"), dir.File("installed.xml"), dir.File("dangling.xml")},
        // Neither: the working name, whose load reports it missing.
        {dir.File("missing.xml"), dir.File("gone.xml"), dir.File("missing.xml")},
        {dir.File("missing.xml"), "", dir.File("missing.xml")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::ChooseDataFile(c.Working, c.Installed), c.Chosen) << c.Working << " " << c.Installed;
}

TEST(Paths, CreateFoldersForMakesTheMissingFoldersPrivate) {
    TTempDir dir;
    const mode_t old = ::umask(022);
    EXPECT_EQ(platform::CreateFoldersFor(dir.File("a/b/Options.ini")), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::CreateFoldersFor(dir.File("a/b/Options.ini")), 0);  // already there

    dir.Write("file", "");
    EXPECT_NE(platform::CreateFoldersFor(dir.File("file/c/Options.ini")), 0);
    EXPECT_FALSE(fs::exists(dir.File("file/c")));
}

}  // namespace
