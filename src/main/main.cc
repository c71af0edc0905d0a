// The agent executable. It takes no arguments; everything comes from the
// environment.
#include "main/process_main.h"

int main() { return stdin_agent::run_agent_process(); }
