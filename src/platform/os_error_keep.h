// How the platform's functions keep the reason of the system call that failed them, for
// LastOsError (platform.h).
#pragma once

namespace plat {

// Keeps `code` as the calling thread's last OS error and returns it.
int KeepOsError(int code);

}  // namespace plat
