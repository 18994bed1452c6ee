#include <cstdio>

#include "platform/build_config.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("%.*s\n", static_cast<int>(brimvale::version_text().size()), brimvale::version_text().data());
  return 0;
}
