// sha256_file_bench ENGINE FILE: prints the file's digest and the file name,
// like sha256sum, using ENGINE ("portable", "portable_bmi2", "x86_sha" or
// "best"). Exits with 3 when the processor cannot run ENGINE.
#include <cstdio>
#include <cstring>

#include "update/sha256_engines.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s portable|portable_bmi2|x86_sha|best FILE\n", argv[0]);
    return 2;
  }
  brimvale::Sha256Engine engine = brimvale::sha256_best_engine();
  if (std::strcmp(argv[1], "portable") == 0) {
    engine = brimvale::Sha256Engine::Portable;
  } else if (std::strcmp(argv[1], "portable_bmi2") == 0) {
    engine = brimvale::Sha256Engine::PortableBmi2;
  } else if (std::strcmp(argv[1], "x86_sha") == 0) {
    engine = brimvale::Sha256Engine::X86Sha;
  } else if (std::strcmp(argv[1], "best") != 0) {
    std::fprintf(stderr, "unknown engine %s\n", argv[1]);
    return 2;
  }
  if (!brimvale::sha256_engine_available(engine)) {
    std::fprintf(stderr, "this processor cannot run %s\n", argv[1]);
    return 3;
  }
  auto digest = brimvale::file_sha256_hex(argv[2], engine);
  if (!digest) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  std::printf("%s  %s\n", digest->c_str(), argv[2]);
  return 0;
}
