// Sub-drive path sets for tests, written as slash-separated path strings
// ("" is the root path).
#pragma once

#include <string>
#include <vector>

#include "abstract/model/subdrive_spec.h"

// The record SubdriveSpec::build makes of the paths, with the subtree flag,
// in the allocator.
inline SubdriveSpec* make_subdrive_spec(Allocator* allocator, const std::vector<std::string>& paths) {
  std::vector<const Path*> built;
  for (const std::string& text : paths) {
    PathBuilder builder(allocator);
    size_t start = 0;
    while (start < text.size()) {
      size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      builder.append(allocator->copy_string(str(std::string_view(text).substr(start, slash - start))));
      start = slash + 1;
    }
    built.push_back(builder.finish());
  }
  return SubdriveSpec::build(allocator, {built.size(), built.data()}, SubdriveSpec::FLAG_SUBTREE);
}
