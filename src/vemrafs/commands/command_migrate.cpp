/*
 * Settles on a directory in prepare, then opens the database there and turns the open's result
 * into the answer.
 */
#include "vemrafs/commands/command_migrate.h"

#include "common/db/drive_db.h"

namespace {

const bool migrate_registered = CommandDef::define<CommandMigrate>("migrate");

}  // namespace

ICommand::PrepareResult CommandMigrate::prepare(Options* options, ConstArray<char>*) {
  const OSPath* directory = options->use_option<OSPath>("-d");
  directory_ = directory ? *directory : OSPath::get_cwd(allocator_);
  return 0;
}

CommandResult CommandMigrate::execute() {
  DriveDB db;
  GenericDB::OpenResult opened = DriveDB::open(directory_, DriveDB::OPEN_KIND_DEFAULT | DriveDB::OPEN_MIGRATE, &db);
  // A failed open returns here, before the close, so only a database that did open is closed.
  if (opened != GenericDB::SUCCESS) return {1, false, str(GenericDB::open_result_to_string(opened))};
  GenericDB::close(&db);
  return {0, false, str("Migration successful")};
}
