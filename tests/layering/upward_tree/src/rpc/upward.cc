#include "rpc/upward.h"

#include "bridge/bridge.h"
#include "support/scratch_dir.h"
