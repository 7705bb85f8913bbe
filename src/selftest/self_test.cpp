/*
 * Ends every selfTest call by throwing HostError(invalid), so callers never see a normal return.
 */
#include "host/failure.h"
#include "host/native_host.h"

namespace vireko::NativeHost {

void selfTest() { throw HostError(HostFailure::invalid); }

}  // namespace vireko::NativeHost
