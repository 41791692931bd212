#pragma once
// Unit tests link this in place of the exiting failure helper: fail() throws,
// so a test can see which line the code would have printed and go on.
#include <string>
#include <utility>

struct failure {
    std::string message;
};

// The line a failing call would print, or "" when it returns normally.
template <class Call>
std::string failure_of(Call&& call)
{
    try {
        std::forward<Call>(call)();
    } catch (const failure& f) {
        return f.message;
    }
    return "";
}
