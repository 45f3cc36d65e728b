// The pair the pane's status display shows: whether the local components run (the components
// status of the diagnostics) and what the daemon last reported about its link (the daemon
// status). The texts for each pair are the status display's (TollanPreferencePane).
#pragma once

#include <cstdint>

struct SNSensorSystemStatus {
  int32_t componentsStatus = 0;
  int32_t daemonStatus = 0;

  bool operator==(const SNSensorSystemStatus&) const = default;
};
