#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ComNames.h"
#include "platform/Paths.h"
#include "shell/Application.h"
#include "shell/Module.h"
#include "support/TempDir.h"

namespace {

const char* const InCopy = "HARTCON_MODULE_TEST_IN_COPY";

// The module's start-up binds Options.ini beside the executable, whose
// section "ports" then names the devices behind COM port names. The test
// runs in a copy of this test program in a folder of its own, so that it
// never touches an Options.ini beside the real one.
TEST(AppModule, PortsSectionOfTheOptionsFileResolvesComNames) {
    if (std::getenv(InCopy) == nullptr) {
        TTempDir dir;
        std::filesystem::copy_file("/proc/self/exe", dir.File("shell_tests"));
        std::filesystem::permissions(dir.File("shell_tests"), std::filesystem::perms::owner_all);
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv(InCopy, "1", 1);
            ::execl(dir.File("shell_tests").c_str(), "shell_tests",
                    "--gtest_filter=AppModule.PortsSectionOfTheOptionsFileResolvesComNames", nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy failed: status " << status;
        return;
    }

    const std::string path = platform::ExecutableDirectory() + "Options.ini";
    ASSERT_FALSE(std::filesystem::exists(path));
    std::ofstream(path) << "[common]\nPortNum=3\n[Ports]\ncom3 = /dev/ttyUSB7\n";
    AppStartup();
    EXPECT_EQ(Application->OptionsPath(), path);
    EXPECT_EQ(Application->ReadOption("PortNum"), "3");
    EXPECT_EQ(platform::ResolveComName("COM3"), "/dev/ttyUSB7");
    EXPECT_EQ(platform::ResolveComName("COM4"), "/dev/ttyS3");
    AppShutdown();
    EXPECT_EQ(platform::ResolveComName("COM3"), "/dev/ttyS2");
}

}  // namespace
