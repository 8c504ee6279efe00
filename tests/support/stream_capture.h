// Captures what the process writes to a standard stream (standard output
// or standard error) while the capture lives, at the level of its file
// descriptor, so that writes of any layer (stdio, spdlog, write(2)) and of
// nested captures such as GoogleTest's are included.
//
//   StreamCapture captured(stderr);
//   ... code under test ...
//   EXPECT_NE(captured.text().find("..."), std::string::npos);
//
// Thread safety: one test thread; other threads writing to the stream
// meanwhile land in the capture too.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class StreamCapture {
 public:
  explicit StreamCapture(std::FILE* stream) : stream_(stream), fd_(fileno(stream)), file_(std::tmpfile()) {
    std::fflush(stream_);
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~StreamCapture() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::fclose(file_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Everything written so far.
  std::string text() {
    std::fflush(stream_);
    return reached();
  }
  // What has reached the descriptor so far, without flushing the stream:
  // shows whether the code under test flushed its own lines.
  std::string reached() {
    // pread, not a rewind: the file offset is shared with the captured
    // descriptor, and moving it would put another thread's next line over
    // earlier text.
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  std::FILE* stream_;
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};
