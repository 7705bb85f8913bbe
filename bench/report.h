// One row of the benchmark table: our figure, the reference measured in the
// same run, their ratio and the goal for it. scripts/bench prints the header.
#pragma once

#include <cstdio>

namespace vireko::bench {

inline void row(const char* measure, double ours, const char* reference, double theirs,
                const char* unit, double goal = 0) {
  char goalText[32] = "-";
  if (goal > 0) std::snprintf(goalText, sizeof goalText, "<= %.2f", goal);
  const double ratio = ours / theirs;
  std::printf("| %-36s | %10.2f %-2s | %-30s | %10.2f %-2s | %6.2f | %-8s | %s\n", measure, ours,
              unit, reference, theirs, unit, ratio, goalText,
              goal <= 0       ? ""
              : ratio <= goal ? "met"
                              : "MISSED");
  std::fflush(stdout);
}

// A row whose goal is a bound on our own figure, in its unit, rather than
// on the ratio: the reference is there to give the figure its scale.
inline void rowAtMost(const char* measure, double ours, const char* reference, double theirs,
                      const char* unit, double limit) {
  char goalText[32];
  std::snprintf(goalText, sizeof goalText, "<= %.2f %s", limit, unit);
  std::printf("| %-36s | %10.2f %-2s | %-30s | %10.2f %-2s | %6.2f | %-8s | %s\n", measure, ours,
              unit, reference, theirs, unit, ours / theirs, goalText,
              ours <= limit ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace vireko::bench
