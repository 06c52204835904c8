#pragma once
// The node connection's settings as the service runs it: deadlines, reply cap, retries and
// request rate from the operating settings, the shared interrupter of a graceful stop, and the
// request figures.

#include <memory>

#include "config/config.hpp"
#include "holders/figures.hpp"
#include "lib/eth/node.hpp"
#include "lib/rpc/rpc.hpp"

/// The options of the scanner's node connection.
eth::NodeOptions NodeOptions(const config::Settings& settings,
                             std::shared_ptr<rpc::Interrupter> interrupter,
                             holders::Figures& figures);
