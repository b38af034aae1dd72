#pragma once
// What can be said of the exception being handled: its type's readable name
// and its what(). Qt-free: the crash records use it too.
#include <string>

struct ExceptionText {
    std::string kind;        // demangled type name, or "unknown exception"
    std::string what;        // what() of a std::exception; empty otherwise
    bool is_std = false;     // derived from std::exception
};

// Call inside a catch block or a terminate handler. Answers false when no
// exception is being handled.
bool current_exception_text(ExceptionText* out);

// What a line says of the exception being handled: what() of a
// std::exception, else its type's readable name. Whatever goes wrong here
// (memory is what usually ran out) gives "out of memory", a text short enough
// to need no allocation.
std::string current_exception_description() noexcept;
