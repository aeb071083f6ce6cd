// The program's entry: runs Run with the operating system's Platform.
#include <cstdio>
#include <memory>
#include <new>

#include "cli/run.h"
#include "engine/system_platform.h"

int main(int argc, char** argv) {
  reapit::SurviveLostOutput();
  std::unique_ptr<reapit::Platform> platform;
  try {
    platform = reapit::CreateSystemPlatform();
  } catch (const std::bad_alloc&) {
    return reapit::RunWithoutMemory(argc, argv, reapit::kPathSeparator, stdout);
  }
  return reapit::Run(argc, argv, *platform, reapit::kPathSeparator, stdout);
}
