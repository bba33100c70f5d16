// The start-up of the process, before the listener opens: seed the random
// source, read the fleets (config/fleets.json, else the two of the data
// directory), check every fleet's route file exists, load the fleets' and
// the alarms' event template sets (logging their counts), require alarm
// type "12", read the broker settings
// (the file, then the environment through `environment`) and make the TLS
// context they ask for.
// Runs once in the start-up thread. An error carries the fatal line to write.
#pragma once

#include "core/service/common/result.h"
#include "core/service/shell/service.h"
#include "core/service/shell/broker_config.h"

namespace uvivi {

// Run from a working directory without data/ (the installed service
// started from anywhere), the installation's data directory, and without
// config/ its settings directory, when they exist. A directory that an
// option or variable named is always kept.
void useInstalledDirectories(Settings& settings, const std::string& installedData, const std::string& installedConfig);

Status runStartup(Service& service, const EnvironmentLookup& environment = [](const char*) -> const char* {
  return nullptr;
});

}  // namespace uvivi
