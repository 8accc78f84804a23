#include <gtest/gtest.h>

#include "commands/BuiltinActions.h"
#include "platform/Cp1251.h"

namespace {

class THinted final : public TAction {
public:
    THinted(std::string hint) : Hint(std::move(hint)) {}
    std::string Keyword() const override { return "n"; }
    std::string ParamsHint() const override { return Hint; }
    std::string Description() const override { return std::string("Установка порта"_ansi); }
    void Execute(const std::string&) const override {}

private:
    std::string Hint;
};

TEST(HelpLine, KeywordAndHintTrimmedThenDescription) {
    EXPECT_EQ(HelpLine(HelpAction), std::string("? - Справка"_ansi));
    EXPECT_EQ(HelpLine(QuitAction), std::string("q - Выход"_ansi));
    EXPECT_EQ(HelpLine(THinted(std::string("<номер COM-порта>"_ansi))),
              std::string("n <номер COM-порта> - Установка порта"_ansi));
    EXPECT_EQ(HelpLine(THinted(" \t<x>\r\n")), std::string("n  \t<x> - Установка порта"_ansi));
}

}  // namespace
