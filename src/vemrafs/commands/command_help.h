// The help of the command line: the list of commands, made from the
// command registry (every registered command appears once, in name order,
// whether or not it has a text here), and each command's usage, printed
// for "vemrafs <command> --help" (or -h).
//
// Thread safety: reads the registry, which is complete before main starts;
// any thread.
#pragma once

#include <string>

#include "abstract/base/array.h"

// The top-level help: a usage line naming program, then one line per
// registered command with its summary (none for a command without one),
// then how to ask a command for its usage. Each line ends in a line end.
std::string top_level_help(ConstArray<char> program);

// The usage of the registered command name: "usage: <program> <name> ..."
// lines and the command's summary; a command without a text of its own
// gets a line saying so. Empty when no command of that name is registered.
std::string command_usage(ConstArray<char> program, ConstArray<char> name);

// The answer to "--version": "<program> <version> (<revision>)".
std::string version_line(ConstArray<char> program);

// Whether word asks for help ("--help" or "-h").
bool is_help_word(ConstArray<char> word);

// The command a command line asks the usage of: its command word (the
// first argument that is neither an option nor one of an option's values,
// so "-d <db> <command> --help" asks too) when a help word stands anywhere
// else on the line. Empty when the line asks no command's usage.
ConstArray<char> command_help_asked(ConstArray<ConstArray<char>> args);
