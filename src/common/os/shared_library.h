// Shared libraries opened at run time: a library the program does not link
// (the FUSE library) is opened by path and its functions looked up by name,
// at a chosen symbol version where the library carries several.
//
// Thread safety: any thread; the error text is per thread (the system's
// own last-error state) and belongs to the last failed call of the thread.
#pragma once

// An opened library; null when none.
using SharedLibrary = void*;

// Opens the library at path, resolving every symbol now and making its
// symbols visible to libraries opened later. Null on failure (see
// shared_library_error).
SharedLibrary shared_library_open(const char* path);

// The address of the function name at the given symbol version in library;
// null when the library has no such symbol at that version.
void* shared_library_symbol_version(SharedLibrary library, const char* name, const char* version);

// The address the plain look-up of name gives in library (the symbol's
// default version); null when it has none.
void* shared_library_symbol(SharedLibrary library, const char* name);

// The text of the last failed open or look-up of this thread ("" when
// none), as the system words it.
const char* shared_library_error();
