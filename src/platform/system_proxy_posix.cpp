/*
 * Does nothing, so that a caller can make the call on either platform.
 */
#include "platform/system_proxy.h"

void Adopt_System_Proxy() {}
