// vemrafs-mount-log FILE: prints a mount log, one operation and its reply
// per line (mount_log.h). Exit status 1 when the file cannot be read.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "mount_log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vemrafs-mount-log FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vemrafs-mount-log: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& line : mount_log_pair(mount_log_records(bytes))) std::printf("%s\n", line.c_str());
  return 0;
}
