// vemrafs-e2e-import-tree: sends import:tree to a running daemon through
// the program's IPC client, with a packed patch built here (the patch is
// binary and cannot pass through a command line).
//
//   vemrafs-e2e-import-tree -d DB ROOT_DIR [SHAPE]
//
// The patch imports ROOT_DIR as the folder "Imported" at the root of drive
// 1: the files a and b and the folder sub holding the file c. SHAPE bends
// it into a broken form:
//   good            as above (default)
//   two-inputs      only the root input, which carries the attribute
//   other-op        the attribute on a second new folder, whose operation
//                   comes second while input 2 has none
//   two-xattrs      the imported folder sets a second attribute
//   other-xattr     the attribute is named "dev.vemrafs.other"
//   dot-dot         the file b is named ".."
//   missing         the file b is named "gone"
// It prints the daemon's answer (the text as it is) and exits with its code;
// 2 when it cannot connect or the call was cut off.
//
// Thread safety: one thread; answers arrive on the main loop it runs.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abstract/model/patch_builder.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db.h"
#include "common/io_context.h"
#include "common/os/path.h"
#include "vemrafs/global.h"
#include "vemrafs/ipc/ipc_client.h"

namespace {

struct Delegate final : IPC::IClientDelegate {
  ConstArray<char> get_host_name() override { return str("vemrafs-e2e-import-tree"); }
  void on_close(int, ConstArray<char>) override {}
  void on_error() override {}
};

struct Answer final : ICommandCallback {
  bool done = false;
  bool aborted = false;
  int code = 0;
  std::string text;
  void operator()(bool aborted_in, const CommandResult& result) override {
    done = true;
    aborted = aborted_in;
    code = result.code;
    text.assign(result.message.data, result.message.size);
  }
};

ConstArray<unsigned char> bytes_of(const std::string& text) {
  return {text.size(), reinterpret_cast<const unsigned char*>(text.data())};
}

// The packed patch of the shape, as the argument's bytes.
std::string build_patch(Allocator* allocator, const std::string& root_dir, const std::string& shape) {
  static const std::string other_value = "x";
  PatchBuilder builder(allocator);
  const ConstArray<char> imported_from = str(Object::XATTR_DEV_VEMRAFS_IMPORTED_FROM);
  if (shape == "two-inputs") {
    builder.operation(1).create_xattr(imported_from, bytes_of(root_dir));
  } else if (shape == "other-op") {
    int first = 0, second = 0;
    builder.add_new_object(Object::TYPE_TREE_NODE, &first).add_new_object(Object::TYPE_TREE_NODE, &second);
    // The first folder is placed but changes nothing itself, so the
    // second operation is the other folder's.
    builder.operation(1).create_entry(str("Imported"), first).create_entry(str("Other"), second);
    builder.operation(second).create_xattr(imported_from, bytes_of(root_dir));
  } else {
    int folder = 0, a = 0, b = 0, sub = 0, c = 0;
    builder.add_new_object(Object::TYPE_TREE_NODE, &folder)
        .add_new_object(Object::TYPE_FILE_NODE, &a)
        .add_new_object(Object::TYPE_FILE_NODE, &b)
        .add_new_object(Object::TYPE_TREE_NODE, &sub)
        .add_new_object(Object::TYPE_FILE_NODE, &c);
    builder.operation(1).create_entry(str("Imported"), folder);
    const ConstArray<char> name = shape == "other-xattr" ? str("dev.vemrafs.other") : imported_from;
    auto op = builder.operation(folder).create_xattr(name, bytes_of(root_dir));
    if (shape == "two-xattrs") op.create_xattr(str("user.other"), bytes_of(other_value));
    const char* name_b = shape == "dot-dot" ? ".." : shape == "missing" ? "gone" : "b";
    op.create_entry(str("a"), a).create_entry(str(name_b), b).create_entry(str("sub"), sub);
    builder.operation(sub).create_entry(str("c"), c);
    for (int file : {a, b, c}) builder.operation(file).set_time_created(0, 1000);
  }
  Patch patch{};
  if (builder.finish(&patch) != ModelResult::SUCCESS) return {};
  const PatchPacked* packed = patch_pack(allocator, patch);
  return std::string(reinterpret_cast<const char*>(packed), PatchPacked::size_of(packed));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "-d") != 0) {
    std::fprintf(stderr, "usage: %s -d DB ROOT_DIR [SHAPE]\n", argv[0]);
    return 2;
  }
  const std::string root_dir = argv[3];
  const std::string shape = argc > 4 ? argv[4] : "good";
  Allocator allocator;
  const std::string patch = build_patch(&allocator, root_dir, shape);
  if (patch.empty()) {
    std::fprintf(stderr, "the patch of shape %s does not build\n", shape.c_str());
    return 2;
  }

  global::db = new DriveDB();
  if (DriveDB::open(OSPath(str(argv[2])), DriveDB::OPEN_KIND_DEFAULT, global::db) != GenericDB::SUCCESS) {
    std::fprintf(stderr, "cannot open the database\n");
    return 2;
  }
  DriveDB::Txn lookup = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  Delegate delegate;
  const int connected = IPC::start_client(lookup, &delegate);
  DriveDB::txn_abort(&lookup);
  if (connected != IPC::CLIENT_CONNECTED) {
    std::fprintf(stderr, "no daemon answered (%d)\n", connected);
    return 2;
  }
  Answer answer;
  IPC::remote_procedure_call({str("import:tree"), str("1"), ConstArray<char>{patch.size(), patch.data()}}, &answer);
  while (!answer.done) io_context_run_one();
  IPC::close_client();
  std::fputs(answer.text.c_str(), stdout);
  std::fflush(stdout);
  return answer.aborted ? 2 : answer.code;
}
