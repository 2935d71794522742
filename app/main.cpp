/*
 * Process entry point: RunTarnwell gets the arguments unchanged, and its result becomes the exit
 * status.
 */
#include "app/ConverterApp.h"

int main(int argc, char** argv) { return RunTarnwell(argc, argv); }
