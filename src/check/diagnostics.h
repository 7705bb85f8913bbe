// VirekoSecureStorage --check: why the extension cannot use the host.
//
// A read-only look at everything the browser and the host rely on: the
// installed program, the allowed-extensions file, each browser's host
// manifest, browsers packaged as Flatpak or Snap, and the Secret Service.
// It changes nothing, starts no keyring, shows no prompt, reads no secret,
// and prints no key, secret or vault content. It asks the installed program
// for its version under a deadline and ends it, with everything it started,
// whatever it does; and it compares files a block at a time, whatever their
// size.
#pragma once

#include <string>
#include <vector>

namespace vireko::NativeHost {

struct Finding {
  bool ok = false;
  // Whether this problem keeps the extension from using the installed
  // host. A problem that does not (an older installed version, a
  // sandboxed browser beside a working one) is still reported.
  bool blocking = false;
  std::string text;  // one sentence, with what to do for a problem
};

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
