#include "agent/startup.h"

int main(int argc, char** argv) { return agent::runAgent(argc, argv); }
