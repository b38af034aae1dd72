/*
 * Rethrows the exception in flight and sorts it by type to turn it into text; the one-line
 * description is built on that lookup and never throws.
 */
#include "exception_text.h"

#include <cstdlib>
#include <exception>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZELVIK_HAVE_CXXABI 1
#endif

namespace {

std::string demangle(const char* name)
{
#ifdef ZELVIK_HAVE_CXXABI
    int status = 0;
    // The buffer comes from malloc, hence std::free below; when demangling fails, the raw name is
    // returned.
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = status == 0 && out ? out : name;
    std::free(out);
    return s;
#else
    return name;
#endif
}

} // namespace

bool current_exception_text(ExceptionText* out)
{
    std::exception_ptr current = std::current_exception();
    if (!current)
        return false;
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        out->kind = demangle(typeid(e).name());
        out->what = e.what();
        out->is_std = true;
    } catch (...) {
#ifdef ZELVIK_HAVE_CXXABI
        // catch (...) gives no object to apply typeid to, so the C++ runtime is asked for the
        // type.
        const std::type_info* type = abi::__cxa_current_exception_type();
        out->kind = type ? demangle(type->name()) : "unknown exception";
#else
        out->kind = "unknown exception";
#endif
        out->what.clear();
        out->is_std = false;
    }
    return true;
}

std::string current_exception_description() noexcept
{
    // Copying the texts may itself throw, and an exception leaving a noexcept function would end
    // the process.
    try {
        ExceptionText e;
        if (current_exception_text(&e))
            return e.is_std ? e.what : e.kind;
    } catch (...) {
    }
    return "out of memory";
}
