// Process entry of the holder scanner service: runs the start-up sequence in order.
#include "lib/log/log.hpp"

int main() {
  logging::Print("=== Holder Scanner Service ===");
  logging::Fatal("start-up is not complete yet: the configuration step is missing");
}
