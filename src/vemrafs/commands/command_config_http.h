// config:http: changes the HTTP and transfer tuning of the running daemon
// (g_http_config, common/http2/http_config.h) in memory and answers with a
// listing of all of it. Nothing is stored: a restarted daemon starts from
// the compiled-in values again, adjusted by the start command's options.
//
// Thread safety: as every command, the main event loop's thread. The fields
// are written one by one; other threads see each new value at their next
// read (see HttpConfig).
#pragma once

#include <cstdint>
#include <string>

#include "vemrafs/commands/command.h"

// The lines of config:http's help that name each setting: its option, the
// option's value and the name the listing prints, one line each, each
// starting with a space (command_help's explanation lines).
std::string http_config_settings_help();

class CommandHttpConfig : public ICommand {
 public:
  // One option of the command: the field it sets and where it is listed.
  struct Field;
  static constexpr int FIELD_COUNT = 36;

  explicit CommandHttpConfig(Allocator* allocator) : allocator_(allocator) {}

  // Takes every tuning option (--max-connections ... --rate-limit-backoff-
  // max-ms). NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // Sets the given fields and answers {0, the warnings of fields that act
  // only after a restart, then the listing}. A change that would leave
  // min_chunk_size above max_chunk_size changes nothing: {1, "min_chunk_size
  // must not exceed max_chunk_size"}.
  CommandResult execute() override;

 private:
  Allocator* allocator_;
  // The option values by field, in the order of the fields; null where the
  // option was not given. Each is an int32_t, the one of --ewma-alpha a
  // double.
  const void* values_[FIELD_COUNT] = {};
};
