// Entry point: the program runs on the main thread, which is the UI thread.
#include "program.h"

int main() { return pc_client::runProgram(); }
