// Options: a command line parsed into the command name, its options with
// their parsed values and its positional arguments.
//
// The command line is the program's arguments without the program name, or
// the argument strings of a remote call. Options are known only from one
// process-wide table, OPTIONS; parsing knows nothing of the command, so every
// option is accepted for every command. Each command's prepare takes the
// options and arguments it reads through use_option, use_flag and
// use_extra_argument, marking them used; whatever stays unmarked makes the
// run fail (command_protocol.h).
//
// Memory: an Options record and every parsed value live in the invocation's
// allocator, except the texts of --token and --mount, which are views into
// the argument strings; the caller keeps those alive for the invocation.
//
// Thread safety: OPTIONS is built before main and only read afterwards; an
// Options record belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "common/os/path.h"

// One option as given on the command line.
struct Option {
  // The marker stored as the value of an id or ino option given as "all";
  // commands compare the value pointer with it.
  static const void* const ALL;

  ConstArray<char> name;  // the text as given
  const void* value;      // the parsed value in the allocator, or ALL
  bool used;
};

// The value of --token: both texts are views into the command line.
struct OptionToken {
  ConstArray<char> origin;  // passes parse_remote_uri
  ConstArray<char> data;
};

// The value of --mount. The name is a view into the command line.
struct OptionMount {
  uint32_t drive;  // never 0
  ConstArray<char> name;  // never empty
};

struct Options {
  struct Argument {
    ConstArray<char> text;
    bool used;
  };

  // Empty on the command line; the client's host name for remote calls.
  ConstArray<char> source_host_name;
  // -1 on the command line (the command-line process itself); the
  // connection's id for remote calls. Commands test it against -1 to know
  // whether they run inside the daemon.
  int32_t ipc_connection_id = -1;
  ConstArray<char> command;
  // In command-line order, without the command name.
  Array<Argument> arguments;
  // In command-line order.
  Array<Option> options;

  // Marks positional argument index used and reads its text into out:
  //   unsigned int        decimal, low 32 bits; false for 0
  //   int                 decimal, low 32 bits
  //   unsigned long       decimal read as a signed 32-bit value, sign-extended
  //   long long           decimal read as a signed 32-bit value, sign-extended
  //   unsigned long long  decimal, 64 bits; false for 0
  //   double              floating-point number
  //   ConstArray<char>    the text as given (a view into the command line)
  // Text that is not a number reads as 0. False when there is no such
  // argument (nothing is marked) and in the cases above (the argument stays
  // marked, out is written).
  template <typename T>
  bool use_extra_argument(size_t index, T* out);

  // The argument at index as a path copied into allocator, marked used; a
  // null path when there is no such argument.
  OSPath use_path_argument(size_t index, Allocator* allocator);

  // Marks the first unused option of exactly that name used; false when
  // there is none.
  bool use_flag(ConstArray<char> name);
  bool use_flag(const char* name) { return use_flag(str(name)); }

  // The value of the first unused option of exactly that name, which is
  // marked used; absent when there is none. The value may be Option::ALL
  // for the id and ino options. A second lookup of the same name gives
  // absent (an option is given at most once per command line).
  const void* use_option(ConstArray<char> name, const void* absent = nullptr);
  template <typename T>
  const T* use_option(const char* name, const T* absent = nullptr) {
    return static_cast<const T*>(use_option(str(name), static_cast<const void*>(absent)));
  }

  // The first positional argument and the first option that no command
  // took; null when all were used.
  const Argument* first_unused_argument() const;
  const Option* first_unused_option() const;
};

template <>
bool Options::use_extra_argument<unsigned int>(size_t index, unsigned int* out);
template <>
bool Options::use_extra_argument<int>(size_t index, int* out);
template <>
bool Options::use_extra_argument<unsigned long>(size_t index, unsigned long* out);
template <>
bool Options::use_extra_argument<long long>(size_t index, long long* out);
template <>
bool Options::use_extra_argument<unsigned long long>(size_t index, unsigned long long* out);
template <>
bool Options::use_extra_argument<double>(size_t index, double* out);
template <>
bool Options::use_extra_argument<ConstArray<char>>(size_t index, ConstArray<char>* out);

class OptionsParser;

// One row of the option table.
struct OptionDef {
  // Reads the row's arguments and stores the parsed value; false when they
  // do not parse.
  using Parser = bool (OptionsParser::*)(const ConstArray<char>* args, const void** value);

  ConstArray<char> name;
  int32_t num_args;  // 0, 1 or 2
  ConstArray<char> argument_help;
  Parser parser;
  ConstArray<char> implied_command;  // empty when none
};

using OptionTable = std::map<ConstArray<char>, OptionDef, StringCompare>;

// Every option of the command line by name. Where the row list names an
// option twice, the first row is kept.
extern const OptionTable& OPTIONS;

// The state of one parse of a command line.
class OptionsParser {
 public:
  explicit OptionsParser(Allocator* allocator) : allocator_(allocator), options_(allocator), arguments_(allocator) {}

  // Scans the arguments in order: text that is empty or does not begin with
  // "-" is a positional argument; anything else must be a row of OPTIONS,
  // given once, followed by its arguments (taken even when they begin with
  // "-"), which must parse. False at the first failure, with error() set.
  bool parse(ConstArray<ConstArray<char>> args);

  ConstArray<char> error() const { return error_; }
  // The command that the options imply; empty when none or when two
  // options implied different commands (see parse).
  ConstArray<char> implied_command() const { return implied_command_; }
  Array<Option> options() const { return options_.get(); }
  Array<Options::Argument> arguments() const { return arguments_.get(); }

  // The parsers of the table's rows, each reading OptionDef::num_args
  // arguments.
  bool parse_flag(const ConstArray<char>* args, const void** value);
  bool parse_path(const ConstArray<char>* args, const void** value);
  bool parse_object_id(const ConstArray<char>* args, const void** value);
  bool parse_blob_id(const ConstArray<char>* args, const void** value);
  bool parse_ino(const ConstArray<char>* args, const void** value);
  bool parse_uri(const ConstArray<char>* args, const void** value);
  bool parse_user(const ConstArray<char>* args, const void** value);
  bool parse_seed(const ConstArray<char>* args, const void** value);
  bool parse_token(const ConstArray<char>* args, const void** value);
  bool parse_mount(const ConstArray<char>* args, const void** value);
  bool parse_duration(const ConstArray<char>* args, const void** value);
  bool parse_int32_t(const ConstArray<char>* args, const void** value);
  bool parse_drive_num(const ConstArray<char>* args, const void** value);
  bool parse_double(const ConstArray<char>* args, const void** value);

 private:
  // Sets the error text from the parts and returns false.
  template <typename... Parts>
  bool fail(const Parts&... parts);
  void imply_command(ConstArray<char> command);
  template <typename T>
  const T* store(const T& value);

  Allocator* allocator_;
  DynamicArray<Option> options_;
  DynamicArray<Options::Argument> arguments_;
  ConstArray<char> error_;
  ConstArray<char> implied_command_;
};

// Parses a command line into a new Options record in the allocator, with an
// empty source host name and connection id -1. The command name is the first
// positional argument (so the command word may stand after options), else
// the command the options imply. Null with the error text in error (static
// or in the allocator) when parsing fails or no command is given ("No
// command specified").
Options* parse_options(Allocator* allocator, ConstArray<ConstArray<char>> args, ConstArray<char>* error);
