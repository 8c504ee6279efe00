// The status record readers of the Node.js module: MountState.read,
// NetworkState.read and BasicNetworkState.read turn the binary payloads of
// the daemon's "status:mount" and "status:network" answers (with and
// without --basic) into plain script objects. Each goes through
// read_record (record_codecs.h): one typed-array argument, the record's
// validator, fresh values. The download records are read by the
// downloader's layouts (headers only: the module runs no downloader).
//
// Thread safety: the script thread of the environment only; no state.
#pragma once

#include <napi.h>

Napi::Value mount_state_read(const Napi::CallbackInfo& info);
Napi::Value network_state_read(const Napi::CallbackInfo& info);
Napi::Value basic_network_state_read(const Napi::CallbackInfo& info);
