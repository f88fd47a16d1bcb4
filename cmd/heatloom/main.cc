#include <unistd.h>

#include <cstdio>

#include "cmd/heatloom/cli.h"

int main(int argc, char** argv) {
  int status = heatloom::execute(heatloom::rootCmd(), argc, argv);
  // After a run the MQTT client's threads are still alive; ending here with
  // _exit runs no destructor under them and waits for none of them.
  fflush(nullptr);
  _exit(status);
}
