#pragma once
// Notifications to the service manager (systemd's Type=notify protocol): one datagram per state
// change, "NAME=value", to the unix socket that $NOTIFY_SOCKET names (a path, or a name in the
// abstract namespace when it starts with '@'). Without $NOTIFY_SOCKET (not started by systemd,
// or by a unit that is not Type=notify) every call does nothing and succeeds. A failure is
// returned, never fatal: the service runs on without its manager hearing from it.

#include "lib/errors/errors.hpp"

namespace notify {

/// READY=1: start-up is over, the service does its work.
errors::Result<void> Ready();
/// WATCHDOG=1: the service made progress; with WatchdogSec=, its absence for that long makes
/// systemd end and restart the service.
errors::Result<void> Alive();
/// STOPPING=1: the service is shutting down.
errors::Result<void> Stopping();

}  // namespace notify
