// Where the running program and the module holding the calling code live on
// disk, as absolute paths without symbolic links.
//
// Both routines fill a caller's buffer without terminating it: call once
// with no buffer to learn the length, then again with a buffer at least that
// long.
//
// Thread safety: reentrant; no shared state.
#pragma once

extern "C" {

// The length of the executable's resolved path, or -1 when it cannot be
// resolved. When capacity >= length the bytes are copied to out and, when
// dirname_length is given, the index of the last '/' is stored there. When
// capacity < length nothing is copied.
int wai_getExecutablePath(char* out, int capacity, int* dirname_length);

// The same for the executable or shared library that contains the caller.
int wai_getModulePath(char* out, int capacity, int* dirname_length);
}
