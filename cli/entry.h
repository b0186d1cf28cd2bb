// The program's entry: start-up, then one command.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// The command a line of standard input holds: the line without its line feed
// and one carriage return before it, spaces and tabs removed at both ends.
// Nothing when that leaves it empty.
std::optional<std::string> commandOf(std::string_view line);

// Reads lines from `in` until its end (or a read error) and hands each
// command to `onCommand`, in order.
void readCommandLines(FILE* in, const std::function<void(std::string)>& onCommand);

// Runs the command of argv; never returns.
[[noreturn]] void runMain(int argc, char** argv);

}  // namespace tavlo
