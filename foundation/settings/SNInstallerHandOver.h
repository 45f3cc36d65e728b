// Where the set-up program leaves the account and settings it gathered for the daemon, which
// takes them in at its next start and deletes the file. Both sides name the file from here.
#pragma once

// An XML property list: the system settings' entries plus "username" and "token".
inline constexpr const char* SNInstallerHandOverPath = "/var/tmp/com.kelvane.tollan.pkg.tmpinfo";
