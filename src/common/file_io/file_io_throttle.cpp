// The write throttle's place in the store's start and stop.
#include "common/file_io/file_io_internal.h"

void FileIOInternal::init_write_throttle() {}

void FileIOInternal::shutdown_write_throttle() {}
