// Tolvi's copy job over RNDIS: the link's datagrams on the loopback range through raw sockets
// (root or CAP_NET_RAW), in the test program's own network namespace, the X server's socket in it too.
#include "private_network.h"
#include "tolvi_copyjob.h"

namespace {

INSTANTIATE_TEST_SUITE_P(Links, E2eCopyJob, ::testing::Values(chain::Link::rndis),
                         [](const auto&) { return "rndis"; });

}  // namespace
