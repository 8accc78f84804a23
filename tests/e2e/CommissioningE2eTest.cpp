// Commissioning a transmitter with the real hartcon in a real terminal and the
// shipped Protocol.xml: the range written and read back, a loop test started
// and ended, and the device's communication-error replies to a damaged line.
#include <gtest/gtest.h>

#include "support/HartconE2e.h"

namespace {

class CommissioningE2e : public THartconE2e {};

// Sends command `line` to the default address and answers its parameter
// prompts in turn.
bool SendWith(TTerminal& term, const std::string& line,
              std::initializer_list<std::pair<std::string, std::string>> answers) {
    if (!SendAnswering(term, line, LongPrompt, DefaultLong)) return false;
    for (const auto& [prompt, answer] : answers) {
        if (!term.WaitFor(prompt + ": ")) return false;
        term.Type(answer + "\r");
    }
    return true;
}

TEST_F(CommissioningE2e, RangeLoopTestAndCommunicationErrors) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    // A second device whose line damages each request in its own way.
    AddDevice({"--no-pacing", "--fault", "corrupt,command=1", "--fault", "corrupt=parity,command=2", "--fault",
               "corrupt=framing,command=3", "--fault", "corrupt=overrun,command=13"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    const std::string changed = "Статус: Выполнено без ошибок; конфигурация изменена";

    // The range: units kPa, 250.5 down to -20.
    ASSERT_TRUE(SendWith(*term, "s 35",
                         {{"Код единиц диапазона", "12"},
                          {"Верхнее значение диапазона", "250.5"},
                          {"Нижнее значение диапазона", "-20"}}))
        << term->Output();
    ASSERT_TRUE(term->WaitFor("Отправка: FFFFFFFFFFFF 82 3E00000000 23 09 0C437A8000C1A00000 42")) << term->Output();
    ASSERT_TRUE(WaitForLines(*term, {changed, "Код единиц диапазона: 12 (кПа)", "Верхнее значение диапазона: 250.5",
                                     "Нижнее значение диапазона: -20"}))
        << term->Output();
    ASSERT_TRUE(SendWith(*term, "s 15", {})) << term->Output();
    ASSERT_TRUE(WaitForLines(*term, {changed, "Код единиц диапазона: 12 (кПа)", "Верхнее значение диапазона: 250.5",
                                     "Нижнее значение диапазона: -20", "Демпфирование, с: 0.5"}))
        << term->Output();

    // The loop test: the current fixed at 12.5 mA shows in command 2, and
    // after its end the current follows the primary variable again.
    ASSERT_TRUE(SendWith(*term, "s 40", {{"Фиксированный ток, мА (0 - выход из режима)", "12.5"}})) << term->Output();
    ASSERT_TRUE(WaitForLines(*term, {changed + ", ток петли фиксирован", "Фиксированный ток, мА: 12.5"}))
        << term->Output();
    ASSERT_TRUE(SendWith(*term, "s 2", {})) << term->Output();
    ASSERT_TRUE(WaitForLines(
        *term, {changed + ", ток петли фиксирован", "Ток петли, мА: 12.5", "Процент диапазона: 23.1053600311279"}))
        << term->Output();
    ASSERT_TRUE(SendWith(*term, "s 40", {{"Фиксированный ток, мА (0 - выход из режима)", "0"}})) << term->Output();
    ASSERT_TRUE(WaitForLines(*term, {changed, "Фиксированный ток, мА: 0"})) << term->Output();
    ASSERT_TRUE(SendWith(*term, "s 2", {})) << term->Output();
    ASSERT_TRUE(
        WaitForLines(*term, {changed, "Ток петли, мА: 7.69685745239258", "Процент диапазона: 23.1053600311279"}))
        << term->Output();

    // Each damaged request gets the communication-error reply, shown by its
    // status text.
    term->Type("n 2\r");
    ASSERT_TRUE(term->WaitFor(">"));
    struct TDamaged {
        const char* Line;
        const char* Reply;  // after the address
        const char* Status;
    };
    const TDamaged damaged[] = {
        {"s 1", "01 02 8800 33", "Ошибка связи: неверная контрольная сумма"},
        {"s 2", "02 02 C000 78", "Ошибка связи: ошибка чётности"},
        {"s 3", "03 02 9000 29", "Ошибка связи: ошибка кадра"},
        {"s 13", "0D 02 A000 17", "Ошибка связи: переполнение приёмника"},
    };
    for (const TDamaged& d : damaged) {
        ASSERT_TRUE(SendWith(*term, d.Line, {})) << term->Output();
        ASSERT_TRUE(WaitForLines(*term, {std::string("Данные получены: FFFFFFFFFF 86 3E00000000 ") + d.Reply,
                                         std::string("Статус: ") + d.Status}))
            << term->Output();
    }
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0) << term->Output();
    EXPECT_EQ(Count(term->Output(), "Отправка: "), 10u);
}

}  // namespace
