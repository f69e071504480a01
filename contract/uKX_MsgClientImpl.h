// uKX_MsgClientImpl.h
//
// QueryInterface, AddRef and Release written once, for classes that implement
// interfaces of uKX_MsgClientIntf.h (a library's client and messages, a
// program's listeners, test doubles).
//
// This header is a convenience beside the contract, not part of it: nothing in
// it crosses the boundary, and a library need not use it. Like the contract it
// builds from C++11 on, needs nothing but the standard library, and never
// throws.
//
// HOW TO USE IT
//
//   class TMyClient final : public TKX_Implements<TKX_Counted, IKX_MsgClient>
//   {
//       // only the interface's own operations (slot 3 on) are written here
//   };
//   IKX_MsgClient *client = new TMyClient; // holds one reference: adopt it
//
// TKX_Implements<TPolicy, TPrimary, TOthers...> derives from TPrimary and from
// each of TOthers, and implements slots 0..2 of all of them:
//   * QueryInterface answers the IID of every listed interface, and of its
//     ancestors (see TKX_InterfaceBase), with that interface's sub-object, after
//     an AddRef. IInterface is answered with the TPrimary sub-object, so that the
//     identity of the object is the same pointer whichever reference asked. When
//     two listed interfaces share an ancestor, the first in the list answers
//     for it. A null aObj gets KX_E_NOINTERFACE; an unknown IID gets a null
//     *aObj and KX_E_NOINTERFACE.
//   * AddRef and Release are those of the policy.
//
// A class with two unrelated interfaces has two vtables, one per interface:
// pass its identity (AsIInterface(), the TPrimary sub-object) where a plain
// IInterface is wanted, never a cast of the object through one of the others.
//
// TKX_Implements adds a virtual destructor after the interfaces' slots, so
// that Release can delete the most derived object; the interfaces' slot order
// is untouched.
//
// POLICIES
//
//   TKX_Counted      A heap object owned through its references. The count
//                    starts at 1, the creator's reference, which the creator
//                    adopts (TKX_Ptr<I>::Adopt). The last Release deletes the
//                    object and returns 0. Create it with new only.
//   TKX_ProcessWide  An object that lives as long as the process (a library's
//                    one client). It answers a count that starts at 1, its own
//                    reference, but is never deleted, whatever the count.
//   TKX_NotOwned     An object whose life its references do not govern (a
//                    window's listener, which ends with its window). AddRef and
//                    Release answer -1 and change nothing; its owner must keep
//                    it alive while anyone may still call it. For a listener
//                    that is longer than until UnRegisterListener has
//                    returned: a delivery that began before may still be on
//                    its way in.
//
// Any other class with these members can be a policy too (tests use one that
// counts the calls):
//   int32_t AddRef() noexcept;                       // the answer of AddRef
//   int32_t Release() noexcept;                      // the answer of Release
//   static constexpr bool DeletesAtZero() noexcept;  // true: Release deletes when it answers 0
//
// THREADS
//
// AddRef, Release and QueryInterface may be called from any thread, also at
// once: the counts are atomic, and the last Release of a counted object sees
// every write made before the other threads' Releases.
//
// PIECES
//
// A class whose base is fixed elsewhere (the contract's TKX_Msg, say) can still
// use the QueryInterface of this header in its own body:
//   return KX_QueryInterface<IKX_Msg>(this, aIID, aObj);

#pragma once

#include "uKX_MsgClientIntf.h"

#include <atomic>
#include <type_traits>
#include <utility>

// The interface that I derives from directly. IInterface for every interface
// unless specialised; specialise it for an interface of your own that derives
// from another one than IInterface, so that QueryInterface also answers the
// IIDs of its ancestors.
template <class I> struct TKX_InterfaceBase
{
    typedef IInterface Type;
};
template <> struct TKX_InterfaceBase<IKX_MsgLogin>
{
    typedef IKX_Msg Type;
};

namespace kx_impl {

// Whether aIID names I or one of its ancestors.
template <class I> struct TAnswers
{
    typedef typename TKX_InterfaceBase<I>::Type TBase;
    static_assert(std::is_base_of<TBase, I>::value && !std::is_same<TBase, I>::value,
                  "TKX_InterfaceBase<I>::Type must be a base interface of I");

    static bool For(const TKX_GUID &aIID) noexcept { return aIID == I::IID() || TAnswers<TBase>::For(aIID); }
};
template <> struct TAnswers<IInterface>
{
    static bool For(const TKX_GUID &aIID) noexcept { return aIID == IInterface::IID(); }
};

template <class TSelf> bool Find(TSelf *, const TKX_GUID &, void **) noexcept
{
    return false;
}

// The first listed interface that answers aIID hands out its own sub-object.
template <class TSelf, class I, class... TRest> bool Find(TSelf *aSelf, const TKX_GUID &aIID, void **aObj) noexcept
{
    static_assert(std::is_base_of<IInterface, I>::value, "only interfaces derived from IInterface can be listed");
    if (TAnswers<I>::For(aIID)) {
        I *ref = static_cast<I *>(aSelf);
        ref->AddRef();
        *aObj = ref;
        return true;
    }
    return Find<TSelf, TRest...>(aSelf, aIID, aObj);
}

} // namespace kx_impl

// QueryInterface for an object that implements the listed interfaces: the
// first of them is its identity (the answer for IInterface).
template <class TPrimary, class... TOthers, class TSelf>
TKX_Result KX_QueryInterface(TSelf *aSelf, const TKX_GUID &aIID, void **aObj) noexcept
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    if (kx_impl::Find<TSelf, TPrimary, TOthers...>(aSelf, aIID, aObj))
        return KX_S_OK;
    *aObj = nullptr;
    return KX_E_NOINTERFACE;
}

namespace kx_impl {

// An atomic count that starts at 1, the first owner's reference.
template <bool ADeletesAtZero> class TCount
{
public:
    static constexpr bool DeletesAtZero() noexcept { return ADeletesAtZero; }
    int32_t AddRef() noexcept { return FCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // acq_rel: the thread that deletes sees what the other owners wrote.
    int32_t Release() noexcept { return FCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int32_t Count() const noexcept { return FCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> FCount{1};
};

} // namespace kx_impl

// Owned through its references; the last Release deletes.
class TKX_Counted : public kx_impl::TCount<true>
{ };

// Lives as long as the process: counts, never deletes.
class TKX_ProcessWide : public kx_impl::TCount<false>
{ };

// Not governed by references: answers -1.
class TKX_NotOwned
{
public:
    static constexpr bool DeletesAtZero() noexcept { return false; }
    int32_t AddRef() noexcept { return -1; }
    int32_t Release() noexcept { return -1; }
};

template <class TPolicy, class TPrimary, class... TOthers> class TKX_Implements : public TPrimary, public TOthers...
{
public:
    TKX_Implements(const TKX_Implements &) = delete;
    TKX_Implements &operator=(const TKX_Implements &) = delete;

    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        return KX_QueryInterface<TPrimary, TOthers...>(this, aIID, aObj);
    }
    int32_t KX_CALL AddRef() override { return FRefs.AddRef(); }
    int32_t KX_CALL Release() override
    {
        const int32_t count = FRefs.Release();
        if (TPolicy::DeletesAtZero() && count == 0)
            delete this;
        return count;
    }

    // The object's identity: what QueryInterface answers for IInterface. No
    // reference is added.
    IInterface *AsIInterface() noexcept { return static_cast<TPrimary *>(this); }

protected:
    TKX_Implements() = default;
    // Hands its arguments to the policy's constructor.
    template <class TArg, class... TArgs>
    explicit TKX_Implements(TArg &&aArg, TArgs &&...aArgs)
        : FRefs(std::forward<TArg>(aArg), std::forward<TArgs>(aArgs)...)
    { }
    virtual ~TKX_Implements() = default;

    TPolicy &Refs() noexcept { return FRefs; }
    const TPolicy &Refs() const noexcept { return FRefs; }

private:
    TPolicy FRefs;
};
