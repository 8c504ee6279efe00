// The logger "fuse" of the mounts: the file-system operations, the mount
// driver and the mounts manager all log under it.
//
// Thread safety: spdlog loggers may be used from any thread.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "common/logging.h"

inline const std::shared_ptr<spdlog::logger> fuse_logger = create_logger("fuse");
