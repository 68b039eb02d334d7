// A test's own routine in place of a wired hook, for the life of one
// object: the hook (a function pointer, or a table of them) takes the
// test's value, and gets back what it had when the object goes. Tests use
// this rather than assigning hooks themselves, so that what sets a hook
// stays in src/wiring alone, and no test leaves its stand-in behind for
// the next.
//   HookOverride reply(htcpHooks.replyHandler, recordReply);
#ifndef QUARN_HOOK_OVERRIDE_H
#define QUARN_HOOK_OVERRIDE_H

#include <type_traits>

template <class T>
class HookOverride {
public:
    HookOverride(T &hook, std::type_identity_t<T> value) : hook_(hook), saved_(hook)
    {
        hook_ = value;
    }
    ~HookOverride()
    {
        hook_ = saved_;
    }
    HookOverride(const HookOverride &) = delete;
    HookOverride &operator=(const HookOverride &) = delete;

private:
    T &hook_;
    T saved_;
};

#endif
