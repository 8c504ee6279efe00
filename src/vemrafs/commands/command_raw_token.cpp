/*
 * Prints the decrypted token stored for one drive: prepare takes the drive number, the read
 * transaction goes from drive to remote_uri to token record and decrypts the value, and
 * post_execute writes it to standard output.
 */
#include "vemrafs/commands/command_raw_token.h"

#include <cstdio>

#include "abstract/crypto/machine_key.h"
#include "abstract/types/token.h"
#include "common/db/token_rows.h"
#include "common/os/machine.h"

namespace {

const bool raw_token_registered = CommandDef::define<CommandRawToken>("raw:token");

}  // namespace

ICommand::PrepareResult CommandRawToken::prepare(Options* options, ConstArray<char>* error) {
  // The value would travel back over the connection in the clear.
  if (options->ipc_connection_id != -1) {
    *error = str("Command should not be invoked as a remote procedure call");
    return PREPARE_FAILED;
  }
  if (!options->use_extra_argument(0, &drive_)) {
    *error = str("Requires one argument <drive_num>");
    return PREPARE_FAILED;
  }
  return NEEDS_READ_TXN;
}

CommandResult CommandRawToken::execute_with_read_txn(DriveDB::Txn txn) {
  ConstArray<unsigned char> seed;
  if (!DriveDB::get_machine_seed(txn, &seed)) return CommandResult::failure("Database has no seed");
  // The key depends on both the database's seed and this machine's fingerprint, so the seed must
  // be read before any token can be decrypted.
  Hash key = compute_machine_key(seed, get_machine_fingerprint());

  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (drive == nullptr) return CommandResult::failure("Drive doesn't exist");
  ConstArray<char> remote_uri = drive->remote_uri.get();
  // Tokens are looked up by type and URI, not by drive number, so drives sharing a remote_uri get
  // the same token.
  if (remote_uri.empty()) return CommandResult::failure("Drive doesn't have a remote_uri");

  const Token* token = TokenRows::lookup(txn, allocator_, str(Auth::DRIVE_TOKEN_TYPE), remote_uri);
  if (token == nullptr) return CommandResult::failure("No token");
  ConstArray<char> value;
  if (!Token::get_value(token, allocator_, &value, &key)) return CommandResult::failure("Couldn't decrypt token");
  // The value may point into the transaction's map, which ends with the
  // call: the result keeps a copy.
  return {0, false, allocator_->copy_string(value)};
}

int CommandRawToken::post_execute(bool aborted, const CommandResult& result) {
  if (aborted || result.code != 0) return ICommand::post_execute(aborted, result);
  // The precision bounds the print by size, so the value needs no terminating null; no newline is
  // added, so captured output holds just the token.
  std::printf("%.*s", static_cast<int>(result.message.size), result.message.data);
  return 0;
}
