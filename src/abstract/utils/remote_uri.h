// Remote URIs: a drive server endpoint as an http or https URL, split into
// the parts that the HTTP and websocket clients need. Only the scheme is
// checked (lower case, "http://" or "https://"); host, port, query and
// fragment pass through unchanged.
//
// Thread safety: pure functions over the caller's texts and allocator.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// Views into the parsed text, except the path "/" given for a URI that
// ends after its host.
struct RemoteUri {
  bool https = false;
  // Between the scheme and the first '/' after it; may hold a port, may be
  // empty.
  ConstArray<char> host;
  // The scheme and the host: the text up to the first '/' after the scheme.
  ConstArray<char> origin;
  // From that '/' to the end, or "/".
  ConstArray<char> path;
};

// False for a text that does not begin with "http://" or "https://".
bool parse_remote_uri(ConstArray<char> text, RemoteUri* out);

// The origin followed by the path, zero-terminated in the allocator.
ConstArray<char> write_remote_uri(Allocator* allocator, ConstArray<char> origin, ConstArray<char> path);
