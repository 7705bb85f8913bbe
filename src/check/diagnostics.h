// VirekoSecureStorage --check: why the extension cannot use the host.
//
// A read-only look at everything the browser and the host rely on: the
// installed program, the allowed-extensions file, each browser's host
// manifest, browsers packaged as Flatpak or Snap, the browsers' policies on
// native-messaging hosts (browser_policies.h), and the Secret Service.
// It changes nothing, starts no keyring, shows no prompt, reads no secret,
// and prints no key, secret or vault content. It asks the installed program
// for its version under a deadline and ends it, with everything it started,
// whatever it does; and it compares files a block at a time, whatever their
// size.
#pragma once

#include <string>
#include <vector>

#include "check/finding.h"

namespace vireko::NativeHost {

struct Diagnosis {
  std::vector<Finding> findings;      // in the order they are printed
  std::vector<std::string> browsers;  // those whose host manifest is in order
  bool usable() const noexcept;       // no blocking problem
};

// The findings for the current user.
Diagnosis diagnose();

// The report: one line per finding, "ok: ..." or "problem: ...", then a
// "summary: ..." line naming the browsers the host serves.
std::string checkReport(const Diagnosis& diagnosis);

// Runs the diagnostics and writes the report to `output`. Returns the exit
// status: 0 when no blocking problem was found, 1 otherwise.
int check(int output);

}  // namespace vireko::NativeHost
