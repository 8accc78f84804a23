#include <gtest/gtest.h>

#include "exchange/DeviceIdentity.h"
#include "support/HexBytes.h"

namespace {

// Command 0 data bytes of a HART 7 device: expanded type C512, id 0A0B0C,
// 5 preambles asked, 8 in its replies, manufacturer 0x0026.
constexpr const char* Hart7 = "FE C512 05 07 03 02 10 00 0A0B0C 08 04 0000 00 0026 0026 01";
// A HART 5 device: manufacturer 0x3E, device type 0x07, 4 preambles, id 000005.
constexpr const char* Hart5 = "FE 3E07 04 05 02 01 08 00 000005";

TEST(DeviceIdentity, DecodesEachRevision) {
    const auto h7 = DecodeIdentity(HexBytes(Hart7));
    ASSERT_TRUE(h7);
    EXPECT_EQ(h7->UniversalRevision, 7);
    EXPECT_EQ(h7->ExpandedDeviceType, 0xC512);
    EXPECT_EQ(h7->DeviceType, 0xC512);
    EXPECT_EQ(h7->Manufacturer, 0x0026);
    EXPECT_EQ(h7->DeviceId, 0x0A0B0Cu);
    EXPECT_EQ(h7->RequestPreambles, 5);
    EXPECT_EQ(h7->ReplyPreambles, 8);
    EXPECT_EQ(h7->DeviceRevision, 3);
    EXPECT_EQ(h7->SoftwareRevision, 2);
    EXPECT_EQ(h7->HardwareRevision, 2);

    const auto h5 = DecodeIdentity(HexBytes(Hart5));
    ASSERT_TRUE(h5);
    EXPECT_EQ(h5->UniversalRevision, 5);
    EXPECT_EQ(h5->DeviceType, 0x07);
    EXPECT_EQ(h5->Manufacturer, 0x3E);
    EXPECT_EQ(h5->DeviceId, 5u);
    EXPECT_EQ(h5->RequestPreambles, 4);
    EXPECT_FALSE(h5->ReplyPreambles);

    // A HART 7 reply cut before its manufacturer code names none.
    EXPECT_FALSE(DecodeIdentity(HexBytes("FE C512 05 07 03 02 10 00 0A0B0C 08"))->Manufacturer);
}

TEST(DeviceIdentity, RefusesWhatIsNoIdentity) {
    EXPECT_FALSE(DecodeIdentity(HexBytes("FE 3E07 04 05 02 01 08 00 0000")));  // 11 bytes
    EXPECT_FALSE(DecodeIdentity(HexBytes("FD 3E07 04 05 02 01 08 00 000005")));
    EXPECT_FALSE(DecodeIdentity({}));
}

TEST(DeviceIdentity, LongAddressTakesSixBitsOfTheTypeAndTheMasterBit) {
    // hartcon's start address 3E 00 00 00 00 is the secondary master's.
    EXPECT_EQ(HartconMasterBit(), 0);
    const auto h7 = DecodeIdentity(HexBytes(Hart7));
    EXPECT_EQ(LongAddressText(LongAddressOf(*h7, HartconMasterBit())),
              "0512"
              "0A0B0C");
    EXPECT_EQ(LongAddressText(LongAddressOf(*h7, 0x80)),
              "8512"
              "0A0B0C");
    EXPECT_FALSE(LongAddressOf(*h7, 0).Short);
    const auto h5 = DecodeIdentity(HexBytes(Hart5));
    EXPECT_EQ(LongAddressText(LongAddressOf(*h5, 0)), "3E07000005");
}

}  // namespace
