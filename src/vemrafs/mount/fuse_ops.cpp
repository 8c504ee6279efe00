#include "vemrafs/mount/fuse_ops.h"

// No operation is served yet: every slot is null.
const struct fuse_lowlevel_ops fuse_ops = {};
