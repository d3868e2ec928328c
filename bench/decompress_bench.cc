// Reads a file through the decompressing reader and throws the plain bytes
// away: the decoder's whole-command speed, for hyperfine beside `gzip -dc`
// and `bsdtar -tf`. Prints the byte count to stderr with -v.
//
// Usage: decompress_bench [-v] FILE
//
// Its own main takes precedence over benchmark_main's, which the bench
// targets link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vellum/decompress.h"
#include "vellum/io.h"

int main(int argc, char** argv) {
  bool verbose = argc == 3 && std::strcmp(argv[1], "-v") == 0;
  if (argc != 2 && !verbose) {
    std::fprintf(stderr, "usage: decompress_bench [-v] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  vellum::FdReader file(fd, path);
  std::unique_ptr<vellum::Reader> plain = vellum::NewDecompressingReader(file);
  std::vector<char> buf(1 << 16);
  unsigned long long total = 0;
  for (;;) {
    vellum::ErrorOr<size_t> got = plain->Read(buf.data(), buf.size());
    if (!got.ok()) {
      std::fprintf(stderr, "decompress_bench: %s\n", got.error().message().c_str());
      return 1;
    }
    if (got.value() == 0) break;
    total += got.value();
  }
  plain.reset();
  ::close(fd);
  if (verbose) std::fprintf(stderr, "%llu bytes\n", total);
  return 0;
}
