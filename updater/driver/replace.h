// Replace requests: the staged copy INSTALL/updated takes the place of the
// installation INSTALL by three directory moves, with INSTALL.bak between.
#pragma once

// Performs the swap. OK after a completed swap (update_succeeded is then
// set), otherwise the failing move's code, with the old installation moved
// back where that was possible. Runs on the worker thread.
int PerformReplace();

// After a failed swap: discards the staged copy, writes "pending" to
// update.status and defines ZAV_PROCESS_UPDATES for the relaunched program,
// so that the update is applied the ordinary way next time. Does nothing
// and returns false when ZAV_NO_REPLACE_FALLBACK is present or the
// installation directory cannot be derived.
bool FallBackToPending();
