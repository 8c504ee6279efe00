#include "abstract/types/machine_id.h"

namespace global {
Hash machine_id = HASH_NONE;
}  // namespace global
