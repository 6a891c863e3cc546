/*
 * Passes the command line to agentMain, whose return value becomes the exit status.
 */
#include "runtime/agent.h"

int main(int argc, char** argv) {
  return tarnwick::runtime::agentMain(argc, argv);
}
