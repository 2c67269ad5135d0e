#pragma once

#include "common/LibraryThread.h"

// The library's unload on the content side: the initial-resume poller and the transport
// of the latest createSDK stop the way notifyClose stops them, without sending anything.
// False when one of their threads is still inside a callback at the deadline.
bool StopContentSideAtUnload(const Deadline& deadline);
