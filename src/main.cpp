/*
 * Passes the command line unchanged to DirveloxMain, which does the work.
 */
#include "dirvelox.h"

int main(int argc, char** argv) { DirveloxMain(argc, argv); }
