#pragma once
// The node connection's settings as the service runs it: deadlines, reply cap, retries and
// request rate from the operating settings, and the request figures. A graceful stop reaches the
// connection through the steady clock, which the node's client waits on.

#include "config/config.hpp"
#include "holders/figures.hpp"
#include "lib/eth/node.hpp"
#include "lib/rpc/rpc.hpp"

/// The options of the scanner's node connection.
eth::NodeOptions NodeOptions(const config::Settings& settings, holders::Figures& figures);
