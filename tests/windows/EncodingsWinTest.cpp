// Protocol.xml in the Cyrillic code pages that the Windows build's libxml2,
// made without iconv, reads through decoders of our own.
#include <gtest/gtest.h>

#include "platform/Cp1251.h"
#include "platform/Exception.h"
#include "protocol/Protocol.h"
#include "support/TempDir.h"

TEST(WinEncodings, CyrillicCodePagesReadLikeUtf8) {
    struct TCase {
        const char* Encoding;
        const char* Reading;  // "Чтение" in that code page
    };
    const TCase cases[] = {
        {"windows-1251", "\xD7\xF2\xE5\xED\xE8\xE5"}, {"cp1251", "\xD7\xF2\xE5\xED\xE8\xE5"},
        {"KOI8-R", "\xFE\xD4\xC5\xCE\xC9\xC5"},       {"koi8-u", "\xFE\xD4\xC5\xCE\xC9\xC5"},
        {"IBM866", "\x97\xE2\xA5\xAD\xA8\xA5"},       {"cp866", "\x97\xE2\xA5\xAD\xA8\xA5"},
    };
    TTempDir dir;
    for (const TCase& c : cases) {
        dir.Write("p.xml", std::string("<?xml version=\"1.0\" encoding=\"") + c.Encoding +
                               "\"?><r><commands><c><id>1</id><desc>" + c.Reading + " 1</desc></c></commands></r>");
        try {
            TProtocol protocol(dir.File("p.xml"));
            ASSERT_EQ(protocol.CommandCount(), 1) << c.Encoding;
            EXPECT_EQ(protocol.Commands(0).Description(), "Чтение 1"_ansi) << c.Encoding;
        } catch (const Exception& e) {
            ADD_FAILURE() << c.Encoding << ": " << e.GetMessage();
        }
    }
}
