// The distributed notifications between the daemon and the other processes, named once for both
// sides: the daemon-status broadcast (its status values, names and user-information keys) that the
// pane and the set-up program listen to, and the sound-input choice that the pane sends. A process
// that talks to the daemon this way needs no daemon header.
//
// The broadcast's user information, always both entries:
//   { SNSensorDaemonStatusKey: an SNSensorDaemonStatus,
//     SNServerSensorStatusKey: the service's last sensor status, -2147483648 until one came }
#pragma once

typedef int SNSensorDaemonStatus;
enum : int {
  SNSensorDaemonStatusUnknown = 0,
  SNSensorDaemonStatusConnecting = 1,
  SNSensorDaemonStatusConnected = 2,
  SNSensorDaemonStatusOffline = 3,
  SNSensorDaemonStatusPushFailed = 4,
  SNSensorDaemonStatusIdentificationFailed = 5,
  SNSensorDaemonStatusSignedOut = 6,
};

// Posted by the daemon on the system bus whenever its status changes, and again on request.
inline constexpr const char* SNSensorDaemonStatusDidChangeNotification =
    "SNSensorDaemonStatusDidChangeNotification";
inline constexpr const char* SNSensorDaemonStatusKey = "SNSensorDaemonStatusKey";
inline constexpr const char* SNServerSensorStatusKey = "SNServerSensorStatus";

// Posted by any process to have the daemon post its status again.
inline constexpr const char* SNSensorDaemonStatusSendRequestNotification =
    "SNSensorDaemonStatusSendRequestNotification";

// Posted by the pane with {"id": the chosen sound input's unique ID}, or an empty dictionary for
// none; the daemon stores it as its sound input when the sender may change root settings.
inline constexpr char SNDefaultAudioDeviceChangedNotification[] =
    "SNDefaultAudioDeviceChangedNotification";

// Posted by the pane's uninstall to have every session's agent quit before the files go.
inline constexpr const char* SNUserAgentUnloadNotification = "SNUserAgentUnloadNotification";
