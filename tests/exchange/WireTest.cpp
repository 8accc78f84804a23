// hartcon's frames, serial component and value decoding against the simulated
// device on a real pseudo-terminal: the request goes out at 1200 baud, the
// paced reply comes back and decodes as the shipped Protocol.xml describes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "exchange/Frames.h"
#include "exchange/ParamValues.h"
#include "platform/ComNames.h"
#include "platform/Regional.h"
#include "protocol/Protocol.h"
#include "serial/Comm32.h"
#include "support/PtyPair.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        regional::Set('.', 2026);
        ASSERT_TRUE(Sim.Ready());
        platform::SetPortsLookup([this](const std::string& name) -> std::optional<std::string> {
            if (name == "COM1") return Dir.File("line");
            return std::nullopt;
        });
        Comm.BaudRate = 1200;
        Comm.ReadInterval = 200;
        Comm.Bits = 8;
        Comm.StopBits = 1;
        Comm.CommPort = "COM1";
        Comm.OnReceiveData = [this](TComm32*, const std::uint8_t* buffer, std::uint16_t length) {
            Blocks.emplace_back(buffer, buffer + length);
        };
        ASSERT_TRUE(Comm.OpenPort());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void TearDown() override {
        Comm.ClosePort();
        platform::SetPortsLookup(nullptr);
    }

    // Sends one request and gives the reply as parsed, or nothing. The reply
    // is taken from the blocks as they come until it is complete: a simulator
    // stalled longer than the read interval splits it, and that says nothing
    // of either side.
    std::optional<TResponseFrame> Exchange(std::uint16_t command, const TDeviceAddress& address) {
        Blocks.clear();
        TCommandData data{};
        std::vector<std::uint8_t> frame = BuildRequestFrame(6, command, address, data, 0);
        if (!Comm.SendData(frame.data(), static_cast<std::uint16_t>(frame.size()))) return std::nullopt;
        std::optional<TResponseFrame> reply;
        PumpUntil(
            [&] {
                std::vector<std::uint8_t> received;
                for (const auto& block : Blocks) received.insert(received.end(), block.begin(), block.end());
                reply = ParseResponseFrame(received, address.Short, address);
                return reply.has_value();
            },
            20000);
        return reply;
    }

    std::vector<std::string> DecodeReply(const TResponseFrame& reply) {
        const TCommand* command = Protocol.FindCommand(reply.Command);
        std::vector<std::string> values;
        if (!command) return values;
        std::int32_t stored = reply.ByteCount < 2 ? 0 : std::min(reply.ByteCount - 2, CommandDataSize);
        std::int32_t offset = 0;
        for (std::int32_t i = 0; i < command->OutParamCount(); ++i) {
            const TCommandParam& p = command->OutParams(i);
            values.push_back(DecodeParamValue(reply.Data, stored, p.Length(), offset, p.Format()));
        }
        return values;
    }

    TTempDir Dir;
    TSimLink Sim{HART_SIM_BINARY, Dir.File("line"), {"--device", "drift=0"}};  // its primary variable stands still
    TProtocol Protocol{std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml"};
    TComm32 Comm;
    std::vector<std::vector<std::uint8_t>> Blocks;
};

TEST_F(WireTest, DefaultLongAddressReadsIdentityAndPrimaryVariable) {
    TDeviceAddress address{};
    address.Short = false;
    address.Bytes = {0x3E, 0, 0, 0, 0};

    auto identity = Exchange(0, address);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->Command, 0);
    EXPECT_EQ(identity->Status[0], 0);
    EXPECT_EQ(identity->Delimiter, 0x86);
    std::vector<std::string> values = DecodeReply(*identity);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values[0], "254");
    EXPECT_EQ(std::find(values.begin(), values.end(), NoParamDataText), values.end());

    auto pv = Exchange(1, address);
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->Status[0], 0);
    EXPECT_EQ(DecodeReply(*pv), (std::vector<std::string>{"12", "42.5"}));
}

TEST_F(WireTest, ShortAddressZeroReachesTheDefaultDevice) {
    // A HART 7 device answers short frames for command 0 only: they are for
    // finding it, its long address comes in the reply.
    TDeviceAddress address{};
    address.Short = true;
    auto identity = Exchange(0, address);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->Delimiter, 0x06);
    EXPECT_EQ(identity->Status[0], 0);
    std::vector<std::string> values = DecodeReply(*identity);
    ASSERT_EQ(values.size(), 16u);
    EXPECT_EQ(values[0], "254");
    EXPECT_EQ(values[1], "0x3E00");    // expanded device type
    EXPECT_EQ(values[8], "0x000000");  // device id
}

}  // namespace
