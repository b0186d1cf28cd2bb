/*
 * Hands the arguments to runMain, which exits the process itself.
 */
#include "cli/entry.h"

int main(int argc, char** argv) {
  tavlo::runMain(argc, argv);
}
