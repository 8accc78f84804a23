#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "shell/ProgramBody.h"

namespace {

std::vector<std::string> Calls;

template <char Name>
void Start() {
    Calls.push_back(std::string("+") + Name);
}
template <char Name>
void Stop() {
    Calls.push_back(std::string("-") + Name);
}
void StartFails() {
    Calls.push_back("+C");
    throw EConvertError("'' is not a valid integer value");
}
void StopFails() {
    Calls.push_back("-B");
    throw std::runtime_error("shut-down failed");
}

// A step that fails ends the start-up; every module whose start-up has begun
// shuts down, newest first and the failing one included, also past a
// shut-down step that fails itself; the later modules are never touched.
TEST(ProgramBody, AFailedStartUpShutsDownTheModulesBegunNewestFirst) {
    const TModuleSteps modules[] = {
        {"A", Start<'A'>, Stop<'A'>},
        {"B", Start<'B'>, StopFails},
        {"C", StartFails, Stop<'C'>},
        {"D", Start<'D'>, Stop<'D'>},
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunProgram(modules), 217);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime error 217\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hartcon: start-up failed in module C: EConvertError: '' is not a valid integer value\n");
    EXPECT_EQ(Calls, (std::vector<std::string>{"+A", "+B", "+C", "-C", "-B", "-A"}));
}

}  // namespace
