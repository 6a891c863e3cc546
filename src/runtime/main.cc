#include "runtime/agent.h"
#include "util/memory.h"

int main(int argc, char** argv) {
  // Before any thread starts: the arenas are chosen at a thread's first allocation.
  tarnwick::limitMallocArenas();
  return tarnwick::runtime::agentMain(argc, argv);
}
