/*
 * Hands the command line to furigana::Main and returns its exit code.
 */
#include "service/program.h"

int main(int argc, char** argv) { return furigana::Main(argc, argv); }
