// TKX_Ptr reference handling and GUID identity.

#include "uKX_MsgClientIntf.h"

#include <gtest/gtest.h>

namespace {

// Counts references and hands out IKX_Msg only.
class TCountedMsg final : public IKX_Msg
{
public:
    // Every call is counted before the id is looked at, so a refused id counts as well.
    // IKX_MsgLogin is not among the two ids answered, which makes it the miss in the query test
    // below.
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        ++Queries;
        if (aIID == IInterface::IID() || aIID == IKX_Msg::IID()) {
            // The reference is added before the pointer goes out, so the caller owns one and must
            // release it. Adopt builds on this rule.
            AddRef();
            *aObj = static_cast<IKX_Msg *>(this);
            return KX_S_OK;
        }
        *aObj = nullptr;
        return KX_E_NOINTERFACE;
    }
    int32_t KX_CALL AddRef() override { return ++Refs; }
    // Never deletes, because the tests keep the object on the stack and still read Refs after the
    // last pointer has let go.
    int32_t KX_CALL Release() override { return --Refs; }
    void KX_CALL Header(TKX_MsgHeader &) override { }

    int32_t Refs = 1; // the test's own
    int Queries = 0;
};

TEST(KX_Ptr, AdoptTakesOverAndSharingAddsAReference)
{
    TCountedMsg msg;
    msg.AddRef(); // an owned reference, as QueryInterface hands one over
    {
        const auto adopted = TKX_Ptr<IKX_Msg>::Adopt(&msg);
        EXPECT_EQ(msg.Refs, 2) << "Adopt adds nothing";
    }
    EXPECT_EQ(msg.Refs, 1) << "an adopted reference is released once";
    {
        const TKX_Ptr<IKX_Msg> shared(&msg);
        EXPECT_EQ(msg.Refs, 2);
        EXPECT_EQ(shared.Get(), &msg);
    }
    EXPECT_EQ(msg.Refs, 1);
}

TEST(KX_Ptr, CopyMoveAssignAndResetKeepCountsBalanced)
{
    TCountedMsg a;
    TCountedMsg b;
    {
        // Counts for a: 1 for the test itself, 2 with p, 3 with copy. The move then passes copy's
        // reference on to moved.
        TKX_Ptr<IKX_Msg> p(&a);
        TKX_Ptr<IKX_Msg> copy(p);
        EXPECT_EQ(a.Refs, 3);
        TKX_Ptr<IKX_Msg> moved(std::move(copy));
        EXPECT_EQ(a.Refs, 3) << "a move adds nothing";
        EXPECT_FALSE(copy); // NOLINT(bugprone-use-after-move)

        TKX_Ptr<IKX_Msg> q(&b);
        // q gives b back (2 to 1) and takes one more reference to a (3 to 4: the test, p, moved
        // and q).
        q = p;
        EXPECT_EQ(b.Refs, 1) << "assignment releases the old reference";
        EXPECT_EQ(a.Refs, 4);
        TKX_Ptr<IKX_Msg> &alias = q;
        q = alias;
        EXPECT_EQ(a.Refs, 4) << "self-assignment";

        moved.Reset();
        EXPECT_FALSE(moved);
        EXPECT_EQ(a.Refs, 3);
        moved.Reset();
        EXPECT_EQ(a.Refs, 3) << "a second Reset releases nothing";
    }
    // moved was already empty, so the end of the block released p and q only: 3 to 1.
    EXPECT_EQ(a.Refs, 1);
    EXPECT_EQ(b.Refs, 1);
}

TEST(KX_Ptr, QueryAdoptsTheReferenceOfQueryInterface)
{
    TCountedMsg msg;
    const TKX_Ptr<IKX_Msg> p(&msg);
    {
        const TKX_Ptr<IInterface> root = p.Query<IInterface>();
        ASSERT_TRUE(root);
        EXPECT_EQ(msg.Refs, 3) << "one from p, one from QueryInterface, none more";
        const TKX_Ptr<IKX_MsgLogin> login = p.Query<IKX_MsgLogin>();
        EXPECT_FALSE(login);
        EXPECT_EQ(msg.Refs, 3);
    }
    EXPECT_EQ(msg.Refs, 2);

    const int queries = msg.Queries;
    const TKX_Ptr<IKX_Msg> empty;
    EXPECT_FALSE(empty.Query<IInterface>());
    EXPECT_EQ(msg.Queries, queries);
}

TEST(KX_Guid, EqualOnlyWhenEveryByteIsEqual)
{
    const TKX_GUID base = IKX_MsgClient::IID();
    EXPECT_TRUE(base == IKX_MsgClient::IID());
    EXPECT_FALSE(base != IKX_MsgClient::IID());
    // Flips the lowest bit of one byte at a time, starting from a fresh copy, so a comparison that
    // left out part of the id would fail at exactly that byte.
    for (size_t byte = 0; byte < sizeof(TKX_GUID); ++byte) {
        TKX_GUID changed = base;
        reinterpret_cast<uint8_t *>(&changed)[byte] ^= 0x01;
        EXPECT_FALSE(changed == base) << "byte " << byte;
        EXPECT_TRUE(changed != base) << "byte " << byte;
    }
}

TEST(KX_Guid, InterfaceIdsAreDistinctAndTheRootIsIUnknowns)
{
    const TKX_GUID ids[] = {IInterface::IID(), IKX_MsgListener::IID(), IKX_Msg::IID(), IKX_MsgLogin::IID(),
                            IKX_MsgClient::IID()};
    // j starts behind i, so each pair is compared once: five ids give 4 + 3 + 2 + 1 = 10
    // comparisons.
    for (size_t i = 0; i < std::size(ids); ++i) {
        for (size_t j = i + 1; j < std::size(ids); ++j) {
            EXPECT_NE(ids[i], ids[j]) << i << " and " << j;
        }
    }
    // A COM-style library on Windows answers this id for its root interface.
    const TKX_GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    EXPECT_EQ(IInterface::IID(), unknown);
}

} // namespace
