#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/ComNames.h"
#include "platform/Paths.h"
#include "shell/Application.h"
#include "shell/Module.h"

namespace {

// The module's start-up binds Options.ini beside the executable, whose
// section "ports" then names the devices behind COM port names.
TEST(AppModule, PortsSectionOfTheOptionsFileResolvesComNames) {
    const std::string path = platform::ExecutableDirectory() + "Options.ini";
    std::ofstream(path) << "[common]\nPortNum=3\n[Ports]\ncom3 = /dev/ttyUSB7\n";
    AppStartup();
    EXPECT_EQ(Application->OptionsPath(), path);
    EXPECT_EQ(Application->ReadOption("PortNum"), "3");
    EXPECT_EQ(platform::ResolveComName("COM3"), "/dev/ttyUSB7");
    EXPECT_EQ(platform::ResolveComName("COM4"), "/dev/ttyS3");
    AppShutdown();
    EXPECT_EQ(platform::ResolveComName("COM3"), "/dev/ttyS2");
    std::remove(path.c_str());
}

}  // namespace
