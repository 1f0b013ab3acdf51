// SPDX-License-Identifier: MIT
// The environment of a privileged run. A caller with fewer rights (the
// user behind sudo -E, a set-id start) chooses the environment; what the
// toolkit and C library would load from it (modules, engines, rc files,
// converters) would then run with the updater's rights.
#pragma once

#include <string>
#include <vector>

// True when this process has more rights than its caller: effective ids
// that differ from the real ones (set-id), the kernel's secure-execution
// flag, or an effective uid of 0.
bool IsPrivilegedRun();

// Whether `name` is a variable a privileged run does not honour.
bool IsUntrustedVariable(const std::string& name);

// Unsets every untrusted variable and points HOME at the effective user's
// own home directory (the toolkit reads rc files below HOME). Returns the
// names it unset, in the environment's order. Call before the toolkit
// starts and before any other thread runs.
std::vector<std::string> ClearUntrustedEnvironment();
