// Secrets on the command line: the data of "--token <origin> <data>" and
// the value of "--seed <machine seed>". Every local user can read a
// process's arguments (/proc/PID/cmdline) for as long as it runs, so each
// such value may instead be given as "-" (one line of standard input) or
// "@FILE" (the file's content); the command line resolves these forms
// before it parses the options, and a secret typed out in full is wiped
// from the process's own argument memory once it has been copied.
//
// Thread safety: the main thread, before anything else reads the
// arguments.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// Replaces, in words (the arguments after the program name), each secret
// value given as "-" or "@FILE" by what it names (a copy in the allocator,
// without its final line end) and appends to literal the index of each
// secret value given in full. False with the reason in *error when a value
// cannot be read (standard input is read at most once).
bool resolve_secret_arguments(Allocator* allocator, std::vector<ConstArray<char>>* words, FILE* input,
                              std::vector<size_t>* literal, std::string* error);

// Overwrites the argument text with zero bytes: the secret is then gone
// from the process's argument list (the length of the list stays).
void wipe_argument(char* argument);
