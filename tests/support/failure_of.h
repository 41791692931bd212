#pragma once
// What a failing call would have printed: the same failure value that main
// catches, in the words main prints.
#include <string>
#include <utility>

#include "base/base.h"
#include "cli/cli.h"
#include "job/job.h"

// The line a failing call would print, or "" when it returns normally.
template <class Call>
std::string failure_of(Call&& call)
{
    try {
        std::forward<Call>(call)();
    } catch (const failure& f) {
        return message_text(f.message);
    }
    return "";
}
