// The program's entry: start-up, then one command.
#pragma once

namespace tavlo {

// Runs the command of argv; never returns.
[[noreturn]] void runMain(int argc, char** argv);

}  // namespace tavlo
