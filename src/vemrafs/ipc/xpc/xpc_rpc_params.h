// The words of a relayed call: a Finder extension sends a command name (the
// call's "method") and its arguments as one text (the call's "params"); the
// XPC host turns the two back into a command line.
//
// The params text ends at the end of the data or at its first NUL byte.
// Spaces and tabs separate words. A word that starts with a double quote
// runs to the next unescaped double quote (or the end of the text), without
// the quotes; any other word runs to the next space or tab. Inside a word a
// backslash followed by another character of the word stands for that
// character (so an escaped quote does not end a quoted word); a backslash
// that is the word's last character stays a backslash. A pair of quotes
// with nothing between them gives no word. Newlines are ordinary
// characters.
//
// Thread safety: a pure function over the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// The method followed by the words of params, each a NUL-terminated copy
// in the allocator.
ConstArray<ConstArray<char>> split_rpc_params(Allocator* allocator, ConstArray<char> method,
                                              ConstArray<uint8_t> params);
