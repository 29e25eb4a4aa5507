#include "CloudChild.h"

#include "CloudTestSupport.h"

namespace cloudtest {
int runChild(const QStringList&)
{
    return 1;
}
} // namespace cloudtest
