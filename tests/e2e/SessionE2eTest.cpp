// The operator's session through the real hartcon, where the machine around
// it misbehaves or the operator's own input is out of bounds: ports that do
// not open, files that cannot be written or are the program's own, settings
// shared by two programs, inputs the formats cannot hold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Cp1251.h"
#include "support/HartconE2e.h"
#include "support/PlainUser.h"

namespace {

class SessionE2e : public THartconE2e {};

// "r" repeats a request the port took; one whose port never opened is none.
TEST_F(SessionE2e, RepeatAfterRequestsThatNeverReachedAPortHasNothingToSend) {
    Ports["COM1"] = Dir.File("missing1");
    Ports["COM2"] = Dir.File("missing2");
    WritePorts();
    TPipedRun run = RunPiped(Dir.File("hartcon"), Dir.Path(), "s 1\n3E00000000\nn 2\nr\nq\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Output.find("Ошибка: Нет информации о последней команде"), std::string::npos) << run.Output;
    EXPECT_EQ(Count(run.Output, "Не удалось записать данные в порт"), 0u) << run.Output;
}

}  // namespace
