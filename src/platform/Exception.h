// Failure classes. Every failure of the program is an Exception carrying a
// Windows-1251 message; the class name is what the program body prints for a
// failure that escapes the command loop.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    ~Exception() override = default;

    const std::string& GetMessage() const noexcept { return Message; }
    const char* what() const noexcept override { return Message.c_str(); }
    virtual const char* ClassName() const noexcept { return "Exception"; }

protected:
    std::string Message;
};

#define HARTCON_EXCEPTION_CLASS(Name, Base)                               \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

// The silent abort: the command loop drops it without any output.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EAbort"; }
};

HARTCON_EXCEPTION_CLASS(EConvertError, Exception);
HARTCON_EXCEPTION_CLASS(EVariantError, Exception);
HARTCON_EXCEPTION_CLASS(EInOutError, Exception);
HARTCON_EXCEPTION_CLASS(EFCreateError, Exception);
HARTCON_EXCEPTION_CLASS(EIniFileException, Exception);
HARTCON_EXCEPTION_CLASS(EListError, Exception);
HARTCON_EXCEPTION_CLASS(EOverflow, Exception);
HARTCON_EXCEPTION_CLASS(EOSError, Exception);
HARTCON_EXCEPTION_CLASS(EXmlError, Exception);

// Calls f for every item, the later ones also when an earlier one failed;
// then the first failure goes on. For steps that must all be tried, such as
// the lines of one display when one of them cannot be logged.
template <class Range, class F>
void ForEachThenRaise(const Range& items, F&& f) {
    std::exception_ptr first;
    for (const auto& item : items) {
        try {
            f(item);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}
