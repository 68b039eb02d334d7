// Entry of the pinger program; everything it does is in pinger.cc.
#include "pinger.h"

int main()
{
    pingerMain();
}
