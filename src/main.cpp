/*
 * Passes the arguments to run and returns its exit status.
 */
#include "lib/run.h"

int main(int argc, char** argv) { return tallowmere::run(argc, argv); }
