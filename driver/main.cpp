/*
 * Program entry: the exit status is whatever driver_main returns.
 */
#include "driver/driver.h"

int main(int argc, char **argv) { return driver_main(argc, argv); }
