// The whole contents of a file, for tests that check what a program or
// the code under test wrote.
//
// Read a buffer at a time: a character at a time through a stream
// iterator, in the unoptimised and sanitised test builds, costs seconds
// per 64 MiB. Empty when the file cannot be read. Thread-safe.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  if (in) contents << in.rdbuf();
  return std::move(contents).str();
}
