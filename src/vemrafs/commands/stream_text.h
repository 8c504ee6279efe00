// stream_text: a text built from values with the standard stream formatting,
// copied into an allocator. The one way the command framework writes its
// result and error texts.
//
// Thread safety: pure function over the caller's allocator.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

namespace stream_text_detail {

template <typename T>
void write(std::ostringstream& stream, const T& value) {
  if constexpr (std::is_convertible_v<const T&, ConstArray<char>> && !std::is_pointer_v<T> &&
                !std::is_array_v<T>) {
    ConstArray<char> text = value;
    stream.write(text.data, static_cast<std::streamsize>(text.size));
  } else {
    stream << value;
  }
}

}  // namespace stream_text_detail

// Every value written in order with no separators (integers in decimal,
// floating-point numbers with six significant digits, C strings and
// character arrays as text), zero-terminated in the allocator; the count
// excludes the zero.
template <typename... Args>
ConstArray<char> stream_text(Allocator* allocator, const Args&... values) {
  std::ostringstream stream;
  (stream_text_detail::write(stream, values), ...);
  std::string text = stream.str();
  return allocator->copy_string({text.size(), text.data()});
}
