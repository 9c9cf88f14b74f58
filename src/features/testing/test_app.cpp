// An application for the restart tests: notes each start in "starts.log" in its working folder
// (its process id, one line), then runs until it is ended.
#include <unistd.h>

#include <fstream>

int main() {
  std::ofstream("starts.log", std::ios::app) << ::getpid() << "\n";
  for (;;) ::pause();
}
