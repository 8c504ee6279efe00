// State shared by the token store, the refresh and the schemes. Internal to
// the auth library.
//
// Thread safety: main event loop only.
#pragma once

#include <memory>

#include "abstract/types/hash.h"
#include "common/logging.h"
#include "vemrafs/auth/auth.h"

namespace Auth {

struct Module {
  AuthHttp* http = nullptr;
  AuthDrives* drives = nullptr;
  Clock clock = nullptr;
  Hash fingerprint{};
  bool has_fingerprint = false;
};

Module& module();
std::shared_ptr<spdlog::logger>& logger();

// The machine key of the transaction's database; false when the database
// has no machine seed.
bool machine_key(DriveDB::Txn txn, Hash* out);

}  // namespace Auth
