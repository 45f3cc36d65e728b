// The in-process notification that the machine is about to sleep whether the daemon wants it or
// not. The daemon's power management (SNPowerManagement) posts it on the default notification
// centre; the service connector drops its push channel on it.
#pragma once

inline constexpr char SNPowerManagementSystemWillForceSleepNotification[] =
    "SNPowerManagementSystemWillForceSleepNotification";
