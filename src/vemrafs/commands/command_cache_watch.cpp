/*
 * Registers the "cache:watch" command and turns its arguments into one CacheWatch list: prepare
 * stores the options in members, and execute passes them on.
 */
#include "vemrafs/commands/command_cache_watch.h"

#include "vemrafs/cache/cache_watch.h"

namespace {

const bool cache_watch_registered = CommandDef::define<CommandCacheWatch>("cache:watch");

}  // namespace

ICommand::PrepareResult CommandCacheWatch::prepare(Options* options, ConstArray<char>*) {
  const int64_t default_interval = DEFAULT_INTERVAL_MS;
  const int32_t default_watch_id = 0;
  interval_ms_ = *options->use_option<int64_t>("--interval", &default_interval);
  watch_id_ = *options->use_option<int32_t>("--parameter", &default_watch_id);
  clean_ = options->use_flag("--clean");
  connection_id_ = options->ipc_connection_id;
  host_name_ = allocator_->copy_string(options->source_host_name);
  unsigned long long ino = 0;
  for (size_t i = 0; options->use_extra_argument(i, &ino); ++i) inos_.set(ino);
  return NEEDS_INSTANCE;
}

CommandResult CommandCacheWatch::execute() {
  // Cleaning has to come first: done after the update, it would drop the new list together with
  // the caller's others.
  if (clean_) CacheWatch::clean(connection_id_);
  CacheWatch::update_watch_list(connection_id_, host_name_, watch_id_, interval_ms_, inos_.array);
  return {0, true, {}};
}

int CommandCacheWatch::post_execute(bool aborted, const CommandResult& result) {
  // Only an aborted or failed call goes to the base class, which handles its result.
  if (aborted || result.code != 0) return ICommand::post_execute(aborted, result);
  return 0;
}
