// The entry of vemrafs.node: node calls napi_register_module_v1 once per
// environment that loads the module (the main thread's and each worker
// thread's); node-addon-api's registration runs InitAll and leaves an error
// thrown meanwhile pending, so the script's require throws it.
#include <napi.h>

#include <mutex>

#include "abstract/base/build_info.h"
#include "common/logging.h"
#include "vemrafs/bindings/drive_db_wrap.h"
#include "vemrafs/bindings/export_types.h"
#include "vemrafs/bindings/model_functions.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  // Inside a host process a transaction that cannot begin must become a
  // script error, not end the process. Set once; never cleared.
  global::set_target_flags(global::TARGET_FLAG_ADDON);
  // The core's loggers write to the process's standard output, as in the
  // program; SPDLOG_LEVEL is read once per process, and no log file is
  // added.
  static std::once_flag levels_loaded;
  std::call_once(levels_loaded, load_env_levels);

  export_drive_db(env, exports);
  export_types(env, exports);
  export_model(env, exports);
  return exports;
}

}  // namespace

NODE_API_MODULE(vemrafs, InitAll)
