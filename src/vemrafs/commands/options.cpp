/*
 * Turns command-line texts into an Options record and hands its parts out to the commands.
 * parse_options runs OptionsParser::parse, which looks each option up in the table, lets that
 * row's parser convert the following texts and stores the value behind an untyped pointer in
 * allocator memory. A command then takes what it knows through the use_ methods, which mark
 * entries as used, and the first_unused_ methods show what is left over. The type a command asks
 * for has to be the type that the option's parser stored, since the pointer carries none.
 */
#include "vemrafs/commands/options.h"

#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/object_id.h"
#include "abstract/utils/mailbox.h"
#include "abstract/utils/remote_uri.h"
#include "common/os/path.h"
#include "vemrafs/commands/stream_text.h"

namespace {

// Only the address matters. Code that reads an id or ino option has to compare the pointer with
// Option::ALL before dereferencing it, because a single char lies behind it and not an id.
const char ALL_MARKER = 0;

// The rows of the option table in their order. "--token" stands twice: the
// table keeps the first row, so "--token" implies config, never start.
struct OptionRow {
  const char* name;
  int32_t num_args;
  const char* argument_help;
  OptionDef::Parser parser;
  const char* implied_command;
};

using P = OptionsParser;

// num_args has to cover what the row's parser reads: parse_token and parse_mount read args[1] and
// need 2, while parse_flag reads nothing and takes 0. An empty last column means that the option
// implies no command.
const OptionRow OPTION_ROWS[] = {
    {"-d", 1, "<drive db>", &P::parse_path, ""},
    {"--object", 1, "<object id>", &P::parse_object_id, "query"},
    {"--blob", 1, "<blob id>", &P::parse_blob_id, "query"},
    {"--inode", 1, "<ino>", &P::parse_ino, "query"},
    {"--stats", 0, "", &P::parse_flag, "query"},
    {"--memory", 0, "", &P::parse_flag, "query"},
    {"--remote", 1, "<remote uri>", &P::parse_uri, ""},
    {"--user", 1, "<user>", &P::parse_user, ""},
    {"--author", 1, "<author>", &P::parse_user, ""},
    {"--seed", 1, "<machine seed>", &P::parse_seed, "config"},
    {"--token", 2, "<origin> <data>", &P::parse_token, "config"},
    {"--host", 1, "<host executable path>", &P::parse_path, "config"},
    {"--delete-token", 1, "<origin>", &P::parse_uri, "config"},
    {"--delete-all-tokens", 0, "", &P::parse_flag, "config"},
    {"--empty", 0, "", &P::parse_flag, ""},
    {"--inproc", 0, "", &P::parse_flag, "start"},
    {"--mount", 2, "<drive number> <mount name>", &P::parse_mount, "start"},
    {"--offline", 0, "", &P::parse_flag, "start"},
    {"--quit-on-unmount", 0, "", &P::parse_flag, "start"},
    {"--token", 2, "<origin> <data>", &P::parse_token, "start"},
    {"--create", 0, "", &P::parse_flag, ""},
    {"--delete", 0, "", &P::parse_flag, ""},
    {"--no-auto-commit", 0, "", &P::parse_flag, ""},
    {"--no-auto-sync", 0, "", &P::parse_flag, ""},
    {"--use-libfuse", 0, "", &P::parse_flag, ""},
    {"--remove", 0, "", &P::parse_flag, "pin"},
    {"--add", 0, "", &P::parse_flag, "pin"},
    {"--list", 0, "", &P::parse_flag, "pin"},
    {"--recursive", 0, "", &P::parse_flag, "pin"},
    {"--raw", 0, "", &P::parse_flag, ""},
    {"--unlinked", 0, "", &P::parse_flag, ""},
    {"--interval", 1, "<duration>", &P::parse_duration, ""},
    {"--parameter", 1, "<int>", &P::parse_int32_t, ""},
    {"--clean", 0, "", &P::parse_flag, ""},
    {"--basic", 0, "", &P::parse_flag, ""},
    {"--detailed", 0, "", &P::parse_flag, ""},
    {"--patch", 1, "<drive number>", &P::parse_drive_num, ""},
    {"--mount-log-file", 1, "<path>", &P::parse_path, ""},
    {"--max-chunk-size", 1, "<int in MiB>", &P::parse_int32_t, ""},
    {"--max-uploads", 1, "<int # connections>", &P::parse_int32_t, ""},
    {"--max-downloads", 1, "<int # connections>", &P::parse_int32_t, ""},
    {"--verify", 0, "", &P::parse_flag, ""},
    {"-o", 1, "<output path>", &P::parse_path, ""},
    {"-i", 1, "<input path>", &P::parse_path, ""},
    {"-n", 1, "<int>", &P::parse_int32_t, ""},
    {"--test-subdrive", 0, "", &P::parse_flag, ""},
    {"--multipart-pin", 0, "", &P::parse_flag, ""},
    {"--profile", 0, "", &P::parse_flag, "start"},
    {"--profile-summary", 0, "", &P::parse_flag, "start"},
    {"--strip-subdrives", 0, "", &P::parse_flag, ""},
    {"--keep-chunk-hashes", 0, "", &P::parse_flag, ""},
    {"--keep-chunk-states", 0, "", &P::parse_flag, ""},
    {"--cache-file", 0, "", &P::parse_flag, ""},
    // The tuning fields of the HTTP configuration that config:http sets.
    {"--max-connections", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--low-speed-time-sec", 1, "<sec>", &P::parse_int32_t, "config:http"},
    {"--low-speed-limit-bytes", 1, "<bytes/sec>", &P::parse_int32_t, "config:http"},
    {"--max-retries", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--retry-base-delay-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--retry-max-delay-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--retry-max-overload-backoff-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--file-stream-threads", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--warmup-chunk-small", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--warmup-chunk-large", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--small-file-threshold", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--small-file-bulk-chunk", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--seed-chunk", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--max-doublings", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--seq-tolerance", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--prefetch-trigger-distance-bytes", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--parallel-prefetches", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--min-chunk-size", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--max-chunk-size-bytes", 1, "<bytes>", &P::parse_int32_t, "config:http"},
    {"--ewma-alpha", 1, "<0..1>", &P::parse_double, "config:http"},
    {"--aimd-floor", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--aimd-additive-increase", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--aimd-successes-to-grow", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--aimd-initial-uploads", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--aimd-initial-downloads", 1, "<count>", &P::parse_int32_t, "config:http"},
    {"--fuse-read-error-timeout-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--fuse-read-active-timeout-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--fuse-read-offline-grace-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--winfsp-read-error-timeout-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--winfsp-read-active-timeout-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--presign-request-timeout-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--download-active-expiry-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--rate-limit-backoff-base-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
    {"--rate-limit-backoff-max-ms", 1, "<ms>", &P::parse_int32_t, "config:http"},
};
// Counts rows, not distinct names, so the second "--token" row is included. The number has to be
// changed together with the table.
static_assert(std::size(OPTION_ROWS) == 87);

// Built on first use, so that a parse from another file's static
// initialiser finds it complete.
const OptionTable& option_table() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together.
  static const OptionTable table = [] {
    OptionTable rows;
    for (const OptionRow& row : OPTION_ROWS) {
      ConstArray<char> name = str(row.name);
      // emplace leaves an existing entry alone, which is how the first "--token" row wins. The
      // names and help texts are views of string literals and stay valid for the whole run.
      rows.emplace(name, OptionDef{name, row.num_args, str(row.argument_help), row.parser, str(row.implied_command)});
    }
    return rows;
  }();
  return table;
}

// Number texts. The C library's readers need terminated text and argument
// views need not be terminated, so the texts are copied first. Out-of-range
// values saturate (strtoll) and are then cut to the width the caller wants,
// as the C library's atoi and sscanf do, without any signed overflow.

// The leading decimal number of the text; false when there is none. rest
// receives what follows it.
bool read_decimal(ConstArray<char> text, int64_t* out, std::string* rest = nullptr) {
  std::string terminated(text.data, text.size);
  char* end = nullptr;
  // Leading white space and a sign are accepted, and reading stops at the first character that is
  // not a decimal digit: "12abc" gives 12 with the rest "abc", and "0x10" gives 0 with the rest
  // "x10".
  long long value = std::strtoll(terminated.c_str(), &end, 10);
  if (end == terminated.c_str()) {
    *out = 0;
    return false;
  }
  *out = value;
  // end points into the local copy, so the remainder is copied out before that copy goes away. On
  // failure rest keeps its earlier content.
  if (rest) rest->assign(end);
  return true;
}

// atoll: the leading number, 0 when there is none.
int64_t decimal_or_zero(ConstArray<char> text) {
  int64_t value = 0;
  // The result can be ignored because read_decimal sets the value to 0 when it finds no number.
  read_decimal(text, &value);
  return value;
}

// atoi: the leading number cut to 32 bits.
int32_t int32_or_zero(ConstArray<char> text) { return static_cast<int32_t>(decimal_or_zero(text)); }

// Accepts a leading number and ignores what follows, so "0.25x" gives 0.25. Without a number
// strtod returns 0, so *out is set on failure as well.
bool read_double(ConstArray<char> text, double* out) {
  std::string terminated(text.data, text.size);
  char* end = nullptr;
  *out = std::strtod(terminated.c_str(), &end);
  return end != terminated.c_str();
}

// "all" stands for every id or ino; its value is the marker Option::ALL.
bool store_all(ConstArray<char> text, const void** value) {
  if (!(text == str("all"))) return false;
  *value = Option::ALL;
  return true;
}

}  // namespace

const void* const Option::ALL = &ALL_MARKER;

// Bound during static initialisation, so code that may run earlier has to call option_table()
// instead, as parse does.
const OptionTable& OPTIONS = option_table();

// --- Options ---------------------------------------------------------------

namespace {

// The text of positional argument index, marked used; null when absent.
const ConstArray<char>* take_argument(Array<Options::Argument> arguments, size_t index) {
  if (index >= arguments.size) return nullptr;
  // Marked before any conversion: an argument that the caller then refuses, such as a drive number
  // of 0, no longer counts as unused.
  arguments[index].used = true;
  return &arguments[index].text;
}

}  // namespace

// Returns false for 0 as well as for an absent argument, so a caller cannot tell "0", "abc" and
// nothing apart. The number is cut to 32 bits first: "4294967296" becomes 0 and is refused, while
// "-1" becomes 4294967295 and is accepted.
template <>
bool Options::use_extra_argument<unsigned int>(size_t index, unsigned int* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  *out = static_cast<uint32_t>(decimal_or_zero(*text));
  return *out != 0;
}

// Unlike the unsigned int form this one accepts 0, so "abc" gives 0 and true; false means only
// that the argument is absent. "4294967297" is cut to 1.
template <>
bool Options::use_extra_argument<int>(size_t index, int* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  *out = int32_or_zero(*text);
  return true;
}

// Goes through a signed 32-bit value and is then sign-extended: "-1" gives the largest unsigned
// long, and "3000000000" passes through -1294967296. Zero is accepted.
template <>
bool Options::use_extra_argument<unsigned long>(size_t index, unsigned long* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  *out = static_cast<unsigned long>(static_cast<int64_t>(int32_or_zero(*text)));
  return true;
}

// The range is that of int32_t despite the wider type: "5000000000" gives 705032704.
template <>
bool Options::use_extra_argument<long long>(size_t index, long long* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  *out = int32_or_zero(*text);
  return true;
}

// Keeps all 64 bits, unlike the unsigned long form, and refuses 0 and texts without a number.
// Values above the signed 64-bit range saturate at its maximum.
template <>
bool Options::use_extra_argument<unsigned long long>(size_t index, unsigned long long* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  *out = static_cast<unsigned long long>(decimal_or_zero(*text));
  return *out != 0;
}

// The outcome of read_double is dropped, so a text that is not a number gives 0.0 and true.
template <>
bool Options::use_extra_argument<double>(size_t index, double* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  read_double(*text, out);
  return true;
}

template <>
bool Options::use_extra_argument<ConstArray<char>>(size_t index, ConstArray<char>* out) {
  const ConstArray<char>* text = take_argument(arguments, index);
  if (!text) return false;
  *out = *text;
  return true;
}

// Looks only at the name, not at the stored value. A second call with the same name returns false,
// because the entry is already used and parse refuses duplicates.
bool Options::use_flag(ConstArray<char> name) {
  for (Option& option : options) {
    if (!option.used && option.name == name) {
      option.used = true;
      return true;
    }
  }
  return false;
}

// Returns the pointer stored by the option's parser, or absent unchanged. The caller picks the
// type to read: "-n" holds an int32_t, "--remote" a ConstArray<char>. For id options the pointer
// can also be Option::ALL.
const void* Options::use_option(ConstArray<char> name, const void* absent) {
  for (Option& option : options) {
    if (!option.used && option.name == name) {
      option.used = true;
      return option.value;
    }
  }
  return absent;
}

// Meaningful only after the command has taken everything it understands; what is still unmarked
// then is text that the command did not look at. The same holds for first_unused_option.
const Options::Argument* Options::first_unused_argument() const {
  for (const Argument& argument : arguments) {
    if (!argument.used) return &argument;
  }
  return nullptr;
}

const Option* Options::first_unused_option() const {
  for (const Option& option : options) {
    if (!option.used) return &option;
  }
  return nullptr;
}

// --- OptionsParser -----------------------------------------------------------

template <typename T>
const T* OptionsParser::store(const T& value) {
  // The allocator is given a size but no alignment, so values rely on 8-byte alignment, and a type
  // that needs more is stopped at compile time. The value lives in allocator memory, and nothing
  // here runs its destructor.
  static_assert(alignof(T) <= 8);
  return new (allocator_->alloc(sizeof(T))) T(value);
}

template <typename... Parts>
bool OptionsParser::fail(const Parts&... parts) {
  // Built with the caller's allocator and not inside the parser, because parse_options hands the
  // text on after its local parser is gone. The fixed false lets parse return the call directly.
  error_ = stream_text(allocator_, parts...);
  return false;
}

// A command implied by a second, different command cancels the first; a
// later option may imply one again.
void OptionsParser::imply_command(ConstArray<char> command) {
  // "--stats" followed by "--seed x" implies query, then config, and leaves nothing; a following
  // "--offline" sets start again. Empty therefore means either no implication yet or a cancelled
  // one.
  if (implied_command_.empty()) {
    implied_command_ = command;
  } else if (!(implied_command_ == command)) {
    implied_command_ = {};
  }
}

bool OptionsParser::parse(ConstArray<ConstArray<char>> args) {
  const OptionTable& table = option_table();
  for (uint64_t a = 0; a < args.size; ++a) {
    ConstArray<char> arg = args[a];
    // A negative number ("-60", a time before 1970) is an argument: no
    // option's name goes on with a digit.
    const bool negative_number = arg.size >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    // Empty texts and negative numbers are positional. A lone "-" is too short to be a number, so
    // it goes to the lookup like an option name.
    if (arg.empty() || arg[0] != '-' || negative_number) {
      arguments_.push_back({arg, false});
      continue;
    }
    auto row = table.find(arg);
    if (row == table.end()) return fail("Unrecognised option: ", arg);
    for (const Option& given : options_) {
      if (given.name == arg) return fail("Duplicate option: ", arg);
    }
    const OptionDef& def = row->second;
    // Counts the texts after the option: with 3 arguments and the option at index 1 there is 1,
    // too few for "--token". Those texts are not examined, so in "-o --raw" the "--raw" becomes
    // the output path.
    uint64_t following = args.size - a - 1;
    if (following < static_cast<uint64_t>(def.num_args)) {
      return fail("Option ", arg, def.num_args == 1 ? " requires argument: " : " requires arguments: ",
                  def.argument_help);
    }
    // Added with a null value that is filled in once the parser succeeds. If it fails, the entry
    // stays null, but parse then returns false and parse_options builds no Options.
    options_.push_back({arg, nullptr, false});
    const void* value = nullptr;
    // The parser gets a pointer to the first text after the option and no count; the check above
    // guarantees num_args of them. For a flag at the end it points just past the array, which
    // parse_flag does not read.
    if (!(this->*def.parser)(args.data + a + 1, &value)) {
      return fail("Option ", arg, " failed to parse argument(s)");
    }
    options_.back().value = value;
    // Skips the texts just consumed, so they are not read again as options or positional
    // arguments; the loop's own increment then moves past the option itself.
    a += def.num_args;
    if (!def.implied_command.empty()) imply_command(def.implied_command);
  }
  return true;
}

bool OptionsParser::parse_flag(const ConstArray<char>*, const void** value) {
  *value = store(true);
  return true;
}

OSPath Options::use_path_argument(size_t index, Allocator* allocator) {
  // An absent argument gives a null path, which the caller has to check. The "." case of
  // parse_path is not repeated here; the text goes to from_string as it is.
  ConstArray<char> text;
  if (!use_extra_argument(index, &text)) return OSPath{};
  return OSPath::from_string(allocator, text);
}

// "." is the working directory (the text itself when the system cannot
// give it).
bool OptionsParser::parse_path(const ConstArray<char>* args, const void** value) {
  // The path starts out null, so an ordinary text and a failed get_cwd both reach the same
  // fallback.
  OSPath path;
  if (args[0] == str(".")) path = OSPath::get_cwd(allocator_);
  if (path.is_null()) path = OSPath::from_string(allocator_, args[0]);
  *value = store(path);
  return true;
}

bool OptionsParser::parse_object_id(const ConstArray<char>* args, const void** value) {
  // Tested before the hash is read, as "all" is an accepted value but not a hash text. On this way
  // *value is the marker and nothing is allocated.
  if (store_all(args[0], value)) return true;
  Hash hash;
  if (!Hash::from_string(&hash, args[0])) return false;
  *value = store(ObjectIdV1::from_hash(hash));
  return true;
}

bool OptionsParser::parse_blob_id(const ConstArray<char>* args, const void** value) {
  if (store_all(args[0], value)) return true;
  BlobId id;
  if (!BlobId::from_string(&id, args[0])) return false;
  *value = store(id);
  return true;
}

// Read as a signed 32-bit number and sign-extended; text that is not a
// number gives 0.
bool OptionsParser::parse_ino(const ConstArray<char>* args, const void** value) {
  if (store_all(args[0], value)) return true;
  *value = store(static_cast<uint64_t>(static_cast<int64_t>(int32_or_zero(args[0]))));
  return true;
}

bool OptionsParser::parse_uri(const ConstArray<char>* args, const void** value) {
  // The parsed form serves only as a check and is dropped. The stored value is a copy of the text,
  // so a command that needs the parts has to parse it again.
  RemoteUri uri;
  if (!parse_remote_uri(args[0], &uri)) return false;
  *value = store(allocator_->copy_string(args[0]));
  return true;
}

bool OptionsParser::parse_user(const ConstArray<char>* args, const void** value) {
  // As with parse_uri, parsing is only the check, and the original text is what gets stored.
  Mailbox mailbox;
  if (!parse_mailbox(allocator_, args[0], &mailbox)) return false;
  *value = store(allocator_->copy_string(args[0]));
  return true;
}

bool OptionsParser::parse_seed(const ConstArray<char>* args, const void** value) {
  // The characters are taken as raw bytes: nothing is decoded, and no length or content is refused
  // here.
  ConstArray<char> copy = allocator_->copy_string(args[0]);
  *value = store(ConstArray<unsigned char>{copy.size, reinterpret_cast<const unsigned char*>(copy.data)});
  return true;
}

bool OptionsParser::parse_token(const ConstArray<char>* args, const void** value) {
  // Only the origin is checked; the data text is accepted as it is, even when empty. Neither text
  // goes through copy_string, unlike in parse_uri.
  RemoteUri uri;
  if (!parse_remote_uri(args[0], &uri)) return false;
  *value = store(OptionToken{args[0], args[1]});
  return true;
}

bool OptionsParser::parse_mount(const ConstArray<char>* args, const void** value) {
  // A text without a number reads as 0 and is refused together with a real 0. Only the leading
  // number counts, so "3x" means drive 3.
  uint32_t drive = static_cast<uint32_t>(decimal_or_zero(args[0]));
  if (drive == 0 || args[1].empty()) return false;
  *value = store(OptionMount{drive, args[1]});
  return true;
}

// A number immediately followed by its unit. The product is taken in 32-bit
// arithmetic, wrapping, and then sign-extended; the multiplication is done
// unsigned so that the wrap is defined.
bool OptionsParser::parse_duration(const ConstArray<char>* args, const void** value) {
  int64_t number = 0;
  std::string unit;
  // The unit is whatever follows the digits and has to match exactly: "10" leaves an empty unit
  // and "1.5s" leaves ".5s", and both are refused.
  if (!read_decimal(args[0], &number, &unit)) return false;
  uint32_t factor;
  if (unit == "ms") {
    factor = 1;
  } else if (unit == "s") {
    factor = 1000;
  } else if (unit == "m") {
    factor = 60000;
  } else {
    return false;
  }
  // The result is in milliseconds: "5m" gives 5 * 60000 = 300000. Past the signed 32-bit range it
  // wraps, so "3000000s" gives 3000000000, stored as -1294967296.
  uint32_t product = static_cast<uint32_t>(number) * factor;
  *value = store(static_cast<int64_t>(static_cast<int32_t>(product)));
  return true;
}

bool OptionsParser::parse_int32_t(const ConstArray<char>* args, const void** value) {
  int64_t number = 0;
  // Refuses a text without leading digits, unlike the argument readers that turn it into 0.
  // Trailing characters are ignored, and "4294967297" is cut to 1.
  if (!read_decimal(args[0], &number)) return false;
  *value = store(static_cast<int32_t>(number));
  return true;
}

bool OptionsParser::parse_drive_num(const ConstArray<char>* args, const void** value) {
  uint32_t drive = static_cast<uint32_t>(decimal_or_zero(args[0]));
  if (drive == 0) return false;
  *value = store(drive);
  return true;
}

bool OptionsParser::parse_double(const ConstArray<char>* args, const void** value) {
  double number = 0;
  if (!read_double(args[0], &number)) return false;
  *value = store(number);
  return true;
}

// --- parse_options -----------------------------------------------------------

Options* parse_options(Allocator* allocator, ConstArray<ConstArray<char>> args, ConstArray<char>* error) {
  OptionsParser parser(allocator);
  if (!parser.parse(args)) {
    *error = parser.error();
    return nullptr;
  }
  // Placed in the caller's allocator, so the record outlives the local parser whose lists it takes
  // over.
  Options* options = new (allocator->alloc(sizeof(Options))) Options();
  options->source_host_name = {};
  // -1 stands for a local caller; CommandTestTreeDiff::prepare, for one, refuses any other value.
  options->ipc_connection_id = -1;
  options->options = parser.options();
  Array<Options::Argument> arguments = parser.arguments();
  // A positional command wins over an implied one: "--stats pin" runs pin and leaves "--stats" for
  // it to use or not.
  if (!arguments.empty()) {
    options->command = arguments[0].text;
    // The command word is cut off, so index 0 of the use_ methods is the first text after it and
    // the word itself is not reported as unused.
    options->arguments = arguments.slice(1);
  } else if (!parser.implied_command().empty()) {
    options->command = parser.implied_command();
  } else {
    *error = str("No command specified");
    return nullptr;
  }
  return options;
}
