#pragma once
#include <exception>
#include <string>

namespace ostrany::test {

// The text of the exception `f` throws, "" when it throws none.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace ostrany::test
