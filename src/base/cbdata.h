// Callback data: records handed to asynchronous callbacks. The holder of a
// pending callback locks the record and asks cbdataValid before calling back;
// the owner may cbdataFree it at any time, and while locks remain that only
// invalidates it: the memory (and the type's free function) goes at the
// last unlock. A header (valid, locks, type, self) sits in front of the data;
// callers only ever see the data pointer.
//
// Who locks and frees: the owner allocates the record and calls cbdataFree
// once when it is done with it; every holder of a pending callback takes one
// lock when the call starts (CbDataRef) and drops it exactly once when the
// call completes or is cancelled. The type's free function (the destructor,
// for C++ records) runs inside whichever call drops the last reference:
// cbdataFree when no lock is held, else the last cbdataUnlock. So an unlock
// may run that free function re-entrantly, in the middle of its caller;
// nothing may touch the record after its own unlock.
#ifndef QUARN_CBDATA_H
#define QUARN_CBDATA_H

#include "mem.h"

#include <cstddef>
#include <new>
#include <utility>

struct Packer;

// Fixed type ids; modules register further ones with cbdataRegisterType.
// Their pools are made at the first cbdataAlloc (which knows the record's
// size). A fixed type with a free function gets it from its owner at start:
//   cbdataRegisterType(CBDATA_aclCheck_t, "aclCheck_t", sizeof(aclCheck_t),
//                      cbdataDestructor<aclCheck_t>);
typedef enum {
    CBDATA_UNKNOWN = 0,
    CBDATA_acl_access,
    CBDATA_aclCheck_t,
    CBDATA_clientHttpRequest,
    CBDATA_ConnStateData,
    CBDATA_ErrorState,
    CBDATA_FwdState,
    CBDATA_generic_cbdata,
    CBDATA_helper,
    CBDATA_helper_server,
    CBDATA_statefulhelper,
    CBDATA_helper_stateful_server,
    CBDATA_HttpStateData,
    CBDATA_peer,
    CBDATA_ps_state,
    CBDATA_RemovalPolicy,
    CBDATA_RemovalPolicyWalker,
    CBDATA_RemovalPurgeWalker,
    CBDATA_store_client,
    CBDATA_FIRST_CUSTOM_TYPE
} cbdata_type;

// Callback data holding one pointer, for callers without a record of their
// own. Made by cbdataBox and read back by cbdataUnbox, which checks the
// pointer's type as cbdataCast checks the record's.
struct generic_cbdata {
    void *data;
    const void *data_type; // cbdataBox's tag of the pointer's type
};

// Registers the "cbdata" action and the fixed types. Safe to call again;
// the other entry points call it themselves.
void cbdataInit(void);
// Grows the type table to hold type. A type that has a pool keeps it (a free
// function is still taken if it had none). size 0 defers the pool to the
// first cbdataAlloc, which knows the record's size.
void cbdataTypeSetup(int type, const char *name, size_t size, FREE *free_func);
// type 0 takes the next unused id. Returns the id; a module keeps it in a
// static and passes it again, so that a second call changes nothing.
int cbdataRegisterType(int type, const char *name, size_t size, FREE *free_func);
// A zeroed record of the type: valid, no locks. Never NULL.
void *cbdataAllocType(int type);
// The same, creating a deferred pool for records of size bytes if needed.
void *cbdataAllocTypeSized(int type, size_t size);
// Invalidates p; frees it now when unlocked, else at the last unlock.
// Returns NULL so that callers write it back: p = cbdataFree(p).
void *cbdataFree(void *p);
// NULL is ignored by lock and unlock. Unlock may free an invalidated record.
void cbdataLock(const void *p);
void cbdataUnlock(const void *p);
// NULL is valid. Asking about an unlocked record is an assertion: only a
// lock holder may ask, since an unlocked record may already be gone.
int cbdataValid(const void *p);
int cbdataLocked(const void *p);
// Records allocated and not yet returned to their pools.
int cbdataInUseCount(void);
// The "cbdata" report.
void cbdataDump(Packer *p);

// Asserts that p (not NULL) is live callback data of the given type id.
void cbdataCheckType(const void *p, int type);

// Debug builds (no NDEBUG) keep every live record by address, so that the
// poll loop can check the data of a descriptor handler, which is not locked,
// before it calls the handler. Neither reads through p.
// cbdataSerial: a number naming the live record at p (its allocation), 0
// when p is not a live record. cbdataSerialValid: true for serial 0, else
// while that very record is still at p and valid. In other builds they
// answer 0 and true.
#ifdef NDEBUG
inline unsigned long cbdataSerial(const void *)
{
    return 0;
}
inline int cbdataSerialValid(const void *, unsigned long)
{
    return 1;
}
#else
unsigned long cbdataSerial(const void *p);
int cbdataSerialValid(const void *p, unsigned long serial);
#endif
// Asserts that the box c holds a pointer of the type tagged tag.
void cbdataCheckBoxType(const generic_cbdata *c, const void *tag);
// Asserts that a C++ type is bound to one callback-data type id only.
void cbdataCheckBinding(int bound, int type);

// The type id that records of T carry, bound when T is registered
// (CBDATA_INIT_TYPE*) or first allocated (cbdataAlloc, cbdataNew); 0 until
// then. It is what cbdataCast checks a record against.
template <class T>
inline int cbdataTypeOf = 0;

template <class T>
int cbdataBindType(int type)
{
    cbdataCheckBinding(cbdataTypeOf<T>, type);
    cbdataTypeOf<T> = type;
    return type;
}

// The one way back from a callback's (void *) data to its record: checks the
// record's header and type tag before handing out a T. A pointer that is not
// callback data of T's type (a wrong or stale pointer) is our own bug and an
// assertion, at the re-entry instead of at some later use. NULL stays NULL.
//   static void fooReadDone(void *data, ...) { Foo *foo = cbdataCast<Foo>(data); ... }
template <class T>
T *cbdataCast(void *p)
{
    if (p)
        cbdataCheckType(p, cbdataTypeOf<T>);
    return static_cast<T *>(p);
}

template <class T>
const T *cbdataCast(const void *p)
{
    if (p)
        cbdataCheckType(p, cbdataTypeOf<T>);
    return static_cast<const T *>(p);
}

template <class T>
T *cbdataAllocOf(int type)
{
    return static_cast<T *>(cbdataAllocTypeSized(cbdataBindType<T>(type), sizeof(T)));
}

// For a fixed type: cbdataAlloc(FwdState). For a module's own type:
//   CBDATA_TYPE(ConnectStateData);            (file scope)
//   CBDATA_INIT_TYPE(ConnectStateData);       (module start)
//   cs = cbdataAlloc(ConnectStateData);
#define CBDATA_TYPE(type) static int CBDATA_##type = 0
#define CBDATA_INIT_TYPE(type)                                                                                         \
    (CBDATA_##type = cbdataBindType<type>(cbdataRegisterType(CBDATA_##type, #type, sizeof(type), nullptr)))
#define CBDATA_INIT_TYPE_FREECB(type, free_func)                                                                       \
    (CBDATA_##type = cbdataBindType<type>(cbdataRegisterType(CBDATA_##type, #type, sizeof(type), (free_func))))
#define cbdataAlloc(type) (cbdataAllocOf<type>(CBDATA_##type))

// Records with constructors: the destructor is the type's free function, so
// it runs when the memory really goes (possibly at a later unlock).
//   CBDATA_INIT_TYPE_CXX(FwdState);  fwd = cbdataNew<FwdState>(CBDATA_FwdState, args...);
template <class T>
void cbdataDestructor(void *p)
{
    static_cast<T *>(p)->~T();
}
#define CBDATA_INIT_TYPE_CXX(type)                                                                                     \
    (CBDATA_##type =                                                                                                   \
         cbdataBindType<type>(cbdataRegisterType(CBDATA_##type, #type, sizeof(type), cbdataDestructor<type>)))

template <class T, class... Args>
T *cbdataNew(int type, Args &&...args)
{
    return new (cbdataAllocTypeSized(cbdataBindType<T>(type), sizeof(T))) T(std::forward<Args>(args)...);
}

// Adapts a typed handler to the (void *) callback shape, so that queues
// comparing (function, data) pairs still see one stable function per handler.
// data must be callback data of T (checked by cbdataCast):
//   eventAdd("x", cbCall<Foo, fooTick>, foo, 1.0, 0);
template <class T, void (*F)(T *)>
void cbCall(void *data)
{
    F(cbdataCast<T>(data));
}

// A generic_cbdata holding p, tagged with T: the callback gets it back
// through cbdataUnbox<T> and frees it with cbdataFree.
//   c = cbdataBox(entry);  ...  StoreEntry *e = cbdataUnbox<StoreEntry>(data);
template <class T>
inline const char cbdataBoxTag = 0;

template <class T>
generic_cbdata *cbdataBox(T *p)
{
    generic_cbdata *c = cbdataAlloc(generic_cbdata);
    c->data = p;
    c->data_type = &cbdataBoxTag<T>;
    return c;
}

// The pointer in a box made by cbdataBox<T>. A box of another type, or not
// a box at all, is our own bug and an assertion.
template <class T>
T *cbdataUnbox(void *data)
{
    generic_cbdata *c = cbdataCast<generic_cbdata>(data);
    cbdataCheckBoxType(c, &cbdataBoxTag<T>);
    return static_cast<T *>(c->data);
}

// Holds one lock on callback data for as long as it lives. Keep it beside
// the handler of an asynchronous call: take it when the call starts, and at
// completion call back only if valid(), then drop it (reset or destroy).
// All-zero memory is an empty holder.
template <class T = void>
class CbDataRef {
public:
    CbDataRef() = default;
    explicit CbDataRef(T *p) : p_(p) { cbdataLock(p_); }
    ~CbDataRef() { reset(); }
    CbDataRef(const CbDataRef &) = delete;
    CbDataRef &operator=(const CbDataRef &) = delete;
    CbDataRef(CbDataRef &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    CbDataRef &operator=(CbDataRef &&o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    // Drops the old lock and locks p.
    void set(T *p)
    {
        cbdataLock(p);
        reset();
        p_ = p;
    }
    // Unlocks (which may free an invalidated record).
    void reset()
    {
        if (T *p = std::exchange(p_, nullptr))
            cbdataUnlock(p);
    }
    // True when holding data that is still valid. An empty holder is not.
    bool valid() const { return p_ && cbdataValid(p_); }
    // The held pointer, valid or not: compare it, never dereference it
    // unless valid().
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

#endif
