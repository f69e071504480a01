// uKX_FaultyHelper.cpp - a dependency that the missing-dependency library needs
// and that the dynamic loader cannot find.

extern "C" __attribute__((visibility("default"))) int KX_FaultyHelper(void)
{
    return 1;
}
