#pragma once
// What fail() throws in the fuzz build. The message is one of the tool's
// fixed failure lines, a string literal that outlives the exception.
struct fuzz_failure {
    const char* message;
};
