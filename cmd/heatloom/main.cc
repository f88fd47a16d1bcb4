#include "cmd/heatloom/cli.h"

int main(int argc, char** argv) { return heatloom::execute(heatloom::rootCmd(), argc, argv); }
