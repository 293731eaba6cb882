#pragma once

// The main of a benchmark of the agent's routes: the agent's own log lines
// (every request writes some) go nowhere, and the report goes to standard
// error, where the scripts read it. `extra` registers benchmarks of the run's
// own before the command line is read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/file_descriptor.h"

namespace zavivede::bench {

inline int runWithQuietAgent(int argc, char** argv, const std::function<void()>& extra = {}) {
  FileDescriptor reportFd(::dup(STDERR_FILENO));
  if (!reportFd) return 1;
  std::ofstream report("/dev/fd/" + std::to_string(reportFd.get()));
  if (FileDescriptor quiet(::open("/dev/null", O_WRONLY)); quiet) {
    ::dup2(quiet.get(), STDOUT_FILENO);
    ::dup2(quiet.get(), STDERR_FILENO);
  }
  if (extra) extra();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zavivede::bench
