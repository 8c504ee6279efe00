// Symbolic names of errno values ("ENOENT") for log lines, where a name says
// more than a number and, unlike strerror, does not depend on the locale.
//
// Names follow the host's own numbering; a name the host does not define is
// simply absent.
//
// Thread safety: pure function over constant data.
#pragma once

// The name of errno value e as a static zero-terminated text, or null when e
// names no error of the list.
const char* errnoname(int e);
