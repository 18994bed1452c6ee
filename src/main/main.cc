/*
 * Passes the arguments to helper_main and returns its result as the exit status.
 */
#include "main/helper_main.h"

int main(int argc, char** argv) { return brimvale::helper_main(argc, argv); }
