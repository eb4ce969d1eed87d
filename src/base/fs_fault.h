// The fault hook as the platforms' file operations consult it.
#pragma once

#include "base/fs.h"

namespace tarv {

extern FsFaultHook fsFaultHook;

// The error code that a test injects into this operation, or 0 to let it run.
inline int injectedFault(FsChange op, const Path& p) { return fsFaultHook ? fsFaultHook(op, p) : 0; }

}  // namespace tarv
