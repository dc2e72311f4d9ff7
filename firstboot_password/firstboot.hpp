// The provisioner's run: start-up decisions, then derive and hash, then store, then mark done.
#pragma once

// The whole program; returns the exit status (0 done or nothing to do, 1 failed).
int run_firstboot();
