// A libKX_MsgClient.so as a library author's first build may be: it loads,
// but exports no KX_MsgClientIntf.
extern "C" __attribute__((visibility("default"))) int KX_MsgClientIntfMisspelt()
{
    return 0;
}
