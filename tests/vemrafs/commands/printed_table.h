// Reading the tables that commands print (PrintTable) in tests, without
// depending on the column widths.
//
// Thread safety: pure functions.
#pragma once

#include <sstream>
#include <string>

// The cells after label in the first line of output that starts with it,
// joined by single spaces; "(no row <label>)" when no line starts with it.
inline std::string printed_row(const std::string& output, const std::string& label) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream cells(line.substr(label.size()));
    std::string cell, rest;
    while (cells >> cell) rest += (rest.empty() ? "" : " ") + cell;
    return rest;
  }
  return "(no row " + label + ")";
}
