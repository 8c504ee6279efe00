#include "vemrafs/commands/command_raw.h"

#include <algorithm>

#include "abstract/types/drive_state.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/record_header.h"
#include "common/db/drive_state_builder.h"
#include "common/os/file.h"
#include "common/os/path.h"

namespace {

const bool raw_get_registered = CommandDef::define<CommandRawGet>("raw:get");
const bool raw_set_registered = CommandDef::define<CommandRawSet>("raw:set");

constexpr const char* RAW_USAGE = "--patch <drive number> <filename> or --inode <ino> <filename>";
// The input file is read in steps of this many bytes.
constexpr uint64_t RAW_READ_STEP = 4096;
// read_file's answer for a file larger than any record of its kind.
constexpr const char* RAW_FILE_TOO_LARGE = "File too large";

// Fills target from the command line; false when it does not name a file
// and a record.
bool parse_raw_target(Options* options, RawRecordTarget* target) {
  if (!options->use_extra_argument(0, &target->file_name)) return false;
  if (const void* ino = options->use_option(str("--inode"))) {
    // A record is one inode; "all" names none.
    if (ino == Option::ALL) return false;
    target->mode = RawRecordTarget::MODE_INODE;
    target->ino = *static_cast<const uint64_t*>(ino);
    return true;
  }
  if (const uint32_t* drive = options->use_option<uint32_t>("--patch")) {
    target->mode = RawRecordTarget::MODE_PATCH;
    target->drive = *drive;
    return true;
  }
  return false;
}

// Writes all of bytes at the start of a new file; the failure text, or null.
// An existing file is never replaced.
const char* write_new_file(OSPath path, ConstArray<unsigned char> bytes) {
  OSFile file;
  if (!OSFile::create(&file, path)) return "Failed to create output file";
  uint64_t written = 0;
  while (written < bytes.size) {
    int64_t n = OSFile::write(file, written, bytes.size, bytes.data + written);
    if (n <= 0) {
      OSFile::close(&file);
      return "Failed to write to output file";
    }
    written += static_cast<uint64_t>(n);
  }
  OSFile::close(&file);
  return nullptr;
}

}  // namespace

// ---- raw:get ----------------------------------------------------------------

ICommand::PrepareResult CommandRawGet::prepare(Options* options, ConstArray<char>* error) {
  // The file would be written wherever a remote caller names, with the
  // daemon's rights.
  if (options->ipc_connection_id != -1) {
    return refuse(error, "Command should not be invoked as a remote procedure call");
  }
  if (!parse_raw_target(options, &target_)) return refuse(error, RAW_USAGE);
  return NEEDS_READ_TXN;
}

CommandResult CommandRawGet::execute_with_read_txn(DriveDB::Txn txn) {
  ConstArray<unsigned char> record;
  if (target_.mode == RawRecordTarget::MODE_INODE) {
    const INode* inode = DriveDB::lookup_inode(txn, target_.ino, allocator_);
    if (inode == nullptr) return CommandResult::failure("Inode not found");
    record = {INode::size_of(inode), reinterpret_cast<const unsigned char*>(inode)};
  } else {
    const DriveState* drive = DriveDB::lookup_drive(txn, target_.drive, allocator_);
    if (drive == nullptr) return CommandResult::failure("Can't find drive");
    if (drive->local_patch.is_null()) return CommandResult::failure("Drive has no local patch");
    const PatchPacked* patch = drive->local_patch.get();
    record = {PatchPacked::size_of(patch), reinterpret_cast<const unsigned char*>(patch)};
  }
  if (const char* failure = write_new_file(OSPath(target_.file_name), record)) {
    return CommandResult::failure(failure);
  }
  return CommandResult::success(allocator_, "Wrote ", record.size, " bytes to file");
}

// ---- raw:set ----------------------------------------------------------------

ICommand::PrepareResult CommandRawSet::prepare(Options* options, ConstArray<char>* error) {
  running_in_daemon_ = options->ipc_connection_id != -1;
  if (!parse_raw_target(options, &target_)) return refuse(error, RAW_USAGE);
  return NEEDS_WRITE_TXN;
}

CommandResult CommandRawSet::execute_with_write_txn(DriveDB::Txn txn) {
  // A running daemon keeps drive state and inodes in memory and would
  // write its own over the new record.
  if (running_in_daemon_) {
    return CommandResult::failure(&txn, "VemraFS instance is currently running. Can't set patch");
  }
  const bool inode = target_.mode == RawRecordTarget::MODE_INODE;
  // The largest record each size word can state.
  const uint64_t largest = inode ? record_header::MAX_SIZE : ~PatchPacked::OTHER_FORMAT_BIT;
  ConstArray<unsigned char> bytes;
  if (const char* failure = read_file(largest, inode ? "Invalid inode" : "Invalid patch", &bytes)) {
    if (failure != RAW_FILE_TOO_LARGE) return CommandResult::failure(&txn, failure);
    DriveDB::txn_abort(&txn);
    return CommandResult::error(allocator_, 1, "File too large for ", inode ? "an inode" : "a patch", " record: ",
                                file_size_, " bytes, at most ", largest);
  }
  return target_.mode == RawRecordTarget::MODE_INODE ? set_inode(txn, bytes) : set_patch(txn, bytes);
}

const char* CommandRawSet::read_file(uint64_t largest, const char* invalid, ConstArray<unsigned char>* bytes) {
  OSFile file;
  if (!OSFile::open(&file, OSPath(target_.file_name), OSFile::READ)) return "Failed to open input file";
  uint64_t size = 0;
  if (!OSFile::size_of(file, &size)) {
    OSFile::close(&file);
    return "Failed to get file size";
  }
  // Checked before any memory is taken for it: a file of any size may be
  // named here. No more than size bytes are read below, however the file
  // grows meanwhile.
  file_size_ = size;
  if (size < sizeof(uint32_t) || size > largest) {
    OSFile::close(&file);
    return size > largest ? RAW_FILE_TOO_LARGE : invalid;
  }
  auto* data = static_cast<unsigned char*>(allocator_->alloc(size));
  uint64_t done = 0;
  while (done < size) {
    int64_t n = OSFile::read(file, done, std::min(size, done + RAW_READ_STEP), data + done);
    if (n <= 0) {
      OSFile::close(&file);
      return "Failed to read file";
    }
    done += static_cast<uint64_t>(n);
  }
  OSFile::close(&file);
  *bytes = {size, data};
  return nullptr;
}

CommandResult CommandRawSet::set_inode(DriveDB::Txn txn, ConstArray<unsigned char> bytes) {
  const auto* inode = reinterpret_cast<const INode*>(bytes.data);
  // The validator bounds the record by the buffer only; a file with bytes
  // after the record is not a record either. The record is stored under
  // the ino inside it, which must be the one the command line names, or an
  // unrelated inode would be replaced.
  if (bytes.size < sizeof(uint32_t) || !INode::is_valid(inode, bytes) || INode::size_of(inode) != bytes.size ||
      inode->ino != target_.ino) {
    return CommandResult::failure(&txn, "Invalid inode");
  }
  if (!DriveDB::insert_inode(txn, inode)) return CommandResult::failure(&txn, "Failed to update drive");
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to update drive");
  return CommandResult::success(allocator_, "Successfully set patch");
}

CommandResult CommandRawSet::set_patch(DriveDB::Txn txn, ConstArray<unsigned char> bytes) {
  const DriveState* drive = DriveDB::lookup_drive(txn, target_.drive, allocator_);
  if (drive == nullptr) return CommandResult::failure(&txn, "Can't find drive");
  const auto* patch = reinterpret_cast<const PatchPacked*>(bytes.data);
  // A patch of the other format would make the drive unreadable: the
  // database hides a drive whose patch it cannot read.
  if (bytes.size < sizeof(uint32_t) || !PatchPacked::is_valid(patch, bytes) ||
      PatchPacked::size_of(patch) != bytes.size || !PatchPacked::is_v1(patch)) {
    return CommandResult::failure(&txn, "Invalid patch");
  }
  // The inode view of the drive follows the local patch input by input.
  for (const PatchPackedInput& input : patch->inputs) {
    if ((input.type_byte & PatchInput::TYPE_MASK) != PatchInput::NONE && uint64_t{input.ino} == 0) {
      return CommandResult::failure(&txn, "Patch must have all inodes resolved");
    }
  }
  DriveStateBuilder builder(allocator_);
  builder.set_local_patch(patch).copy_rest_from(drive);
  if (!DriveDB::insert_drive(txn, builder.finish())) return CommandResult::failure(&txn, "Failed to update drive");
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to update drive");
  return CommandResult::success(allocator_, "Successfully set patch");
}
