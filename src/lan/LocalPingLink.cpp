/*
 * Holds the installed link in a file-scope pointer; setShared only replaces it.
 */
#include "lan/LocalPingLink.h"

namespace {
LocalPingLink* g_shared = nullptr;
}

LocalPingLink* LocalPingLink::shared()
{
    return g_shared;
}

void LocalPingLink::setShared(LocalPingLink* link)
{
    g_shared = link;
}
