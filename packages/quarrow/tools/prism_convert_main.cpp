// prism_convert IN.gguf OUT.gguf [--type pq2_0|ptq1_0|q2_0|tq1_0|q4_0|q8_0|f32]
//               [--hadamard B] [--explicit-signs] [--latent-embeddings] [--legacy-type-id]

#include "prism_gguf.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: prism_convert IN.gguf OUT.gguf [--type pq2_0|ptq1_0|q2_0|tq1_0|q4_0|q8_0|f32]\n"
               "                     [--hadamard B] [--explicit-signs] [--latent-embeddings] [--legacy-type-id]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The two paths come first and options start at index 3, so an option placed before them would
  // be taken as a path.
  if (argc < 3) return usage();
  quarrow::tools::ConvertOptions options;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails the i + 1 test and ends in usage().
    if (arg == "--type" && i + 1 < argc) {
      if (!quarrow::tools::parseWeightType(argv[++i], &options.weightType)) return usage();
    } else if (arg == "--hadamard" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long b = std::strtoul(argv[++i], &end, 10);
      // Refuses trailing text such as "16k", and zero, since folding is turned off by leaving the
      // option out. The power-of-two rule is left to convertGguf.
      if (!end || *end != '\0' || b == 0 || b > (1u << 20)) return usage();
      options.fold.blockSize = static_cast<uint32_t>(b);
    } else if (arg == "--explicit-signs") {
      options.fold.explicitSigns = true;
    } else if (arg == "--latent-embeddings") {
      options.fold.latentEmbeddings = true;
    } else if (arg == "--legacy-type-id") {
      options.legacyTypeId = true;
    } else {
      return usage();
    }
  }
  std::string error;
  // Exit code 1 means the conversion failed, 2 a bad command line.
  if (!quarrow::tools::convertGguf(argv[1], argv[2], options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
