// TKX_String: the one string type that crosses the library boundary.

#include "uKX_MsgClientIntf.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>

namespace {

std::string Hex(const std::u16string &aText)
{
    std::string out;
    // Four digits, a space and the ending zero take six bytes, and a char16_t never needs more
    // than four hex digits.
    char unit[8];
    for (char16_t c : aText) {
        snprintf(unit, sizeof(unit), "%04X ", static_cast<unsigned>(c));
        out += unit;
    }
    return out;
}

struct TUtf8Case
{
    const char *Name;
    // A std::string and not a pointer, so that the EmbeddedZero row keeps its length of 3.
    std::string Utf8;
    std::u16string Utf16;
    bool RoundTrips; // false where the UTF-8 was malformed and came back as U+FFFD
};

// GoogleTest finds this overload through the argument's type and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const TUtf8Case &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class KX_StringFromUtf8 : public testing::TestWithParam<TUtf8Case>
{ };

TEST_P(KX_StringFromUtf8, GivesTheExpectedCodeUnits)
{
    const TUtf8Case &c = GetParam();
    const TKX_String text = TKX_String::FromUtf8(c.Utf8);
    EXPECT_EQ(Hex(text.ToU16()), Hex(c.Utf16));
    EXPECT_EQ(text.Length(), c.Utf16.size());
    EXPECT_EQ(text.Data()[text.Length()], u'\0') << "storage ends with a zero";
    // A malformed row cannot come back: the stray 80 in "a\x80z" becomes U+FFFD, which is written
    // as EF BF BD. The way back is therefore tested only where the flag is set.
    if (c.RoundTrips) {
        EXPECT_EQ(TKX_String(c.Utf16).ToUtf8(), c.Utf8);
    }
}

// The malformed rows also fix how many replacement characters appear. E2 82 followed by z gives
// one for both bytes and keeps the z; ED A0 80 gives one for all three. For the surrogate pair, F0
// 9F 98 80 is U+1F600; less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give D83D and
// lower ten bits 0x200 give DE00.
INSTANTIATE_TEST_SUITE_P(
    Cases, KX_StringFromUtf8,
    testing::Values(TUtf8Case{"Ascii", "KX_Msg", u"KX_Msg", true}, TUtf8Case{"TwoBytes", "\xC3\xA4", u"\u00E4", true},
                    TUtf8Case{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC", true},
                    TUtf8Case{"FourBytesBecomeASurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
                    TUtf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
                    TUtf8Case{"EmbeddedZero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
                    TUtf8Case{"LoneContinuationByte", "a\x80z", u"a\uFFFDz", false},
                    TUtf8Case{"SequenceCutShort", "\xE2\x82z", u"\uFFFDz", false},
                    TUtf8Case{"SequenceCutAtEnd", "a\xF0\x9F", u"a\uFFFD", false},
                    TUtf8Case{"Overlong", "\xC0\xAF", u"\uFFFD", false},
                    TUtf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD", false},
                    TUtf8Case{"BeyondU10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", false},
                    TUtf8Case{"InvalidLeadByte", "x\xFFy", u"x\uFFFDy", false}),
    [](const testing::TestParamInfo<TUtf8Case> &aInfo) { return std::string(aInfo.param.Name); });

TEST(KX_String, UnpairedSurrogatesBecomeReplacementCharactersInUtf8)
{
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(TKX_String(u"\xD800").ToUtf8(), fffd);
    EXPECT_EQ(TKX_String(u"a\xDC00z").ToUtf8(), "a" + fffd + "z");
    EXPECT_EQ(TKX_String(u"x\xD83D").ToUtf8(), "x" + fffd);
    EXPECT_EQ(TKX_String(u"\xDE00\xD83D").ToUtf8(), fffd + fffd) << "a pair in the wrong order is two strays";
}

TEST(KX_String, EmptyAbsentAndNullAreOneValue)
{
    // Each row is another way to say nothing. In the u"ignored" row the explicit length 0 wins
    // over the text.
    const TKX_String values[] = {
        TKX_String(),
        TKX_String(u""),
        TKX_String(static_cast<const char16_t *>(nullptr)),
        TKX_String(u"ignored", 0),
        TKX_String(std::u16string()),
        TKX_String::FromUtf8(""),
        TKX_String::FromUtf8(static_cast<const char *>(nullptr)),
        TKX_String::FromUtf8(std::string()),
    };
    for (size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        const TKX_String &v = values[i];
        // An empty value has no block at all, yet Data must still point to a readable zero. The
        // ASSERT on Data stops the test before the line that dereferences it.
        EXPECT_EQ(v.Rec(), nullptr);
        EXPECT_TRUE(v.IsEmpty());
        EXPECT_EQ(v.Length(), 0u);
        ASSERT_NE(v.Data(), nullptr) << "Data is never null";
        EXPECT_EQ(v.Data()[0], u'\0');
        EXPECT_EQ(v, TKX_String());
        EXPECT_EQ(v.ToUtf8(), "");
    }
}

TEST(KX_String, EqualityComparesContentNotStorage)
{
    const TKX_String a(u"abc");
    const TKX_String b(u"abc");
    // Asserted first, because with one shared block the equality below could hold by comparing
    // pointers alone.
    ASSERT_NE(a.Rec(), b.Rec());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, TKX_String(u"abd"));
    EXPECT_NE(a, TKX_String(u"ab"));
    EXPECT_NE(a, TKX_String());
    EXPECT_TRUE(a.Equals(u"abc", 3));
}

TEST(KX_String, CopiesShareOneCountedBlock)
{
    TKX_String original(u"shared");
    // A bare pointer that holds no reference. It stays valid because original, then moved, then
    // other keeps the block alive to the end of the test.
    TKX_StrRec *const rec = original.Rec();
    {
        const TKX_String copy(original);
        EXPECT_EQ(copy.Rec(), rec);
        EXPECT_EQ(rec->RefCount, 2);
        TKX_String assigned;
        assigned = copy;
        EXPECT_EQ(assigned.Rec(), rec);
        EXPECT_EQ(rec->RefCount, 3);
    }
    EXPECT_EQ(rec->RefCount, 1);

    TKX_String moved(std::move(original));
    EXPECT_EQ(moved.Rec(), rec);
    EXPECT_TRUE(original.IsEmpty()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(rec->RefCount, 1);

    // Through alias both sides are the same object. At a count of 1, an assignment that released
    // before it added would free the block it is about to keep.
    TKX_String &alias = moved;
    moved = alias;
    EXPECT_EQ(rec->RefCount, 1) << "self-assignment keeps the block";
    moved = std::move(alias);
    EXPECT_EQ(moved.Rec(), rec) << "self-move keeps the block";

    TKX_String other(u"other");
    other = std::move(moved);
    EXPECT_EQ(other.Rec(), rec);
    EXPECT_EQ(rec->RefCount, 1);
}

TEST(KX_String, CountingIsAtomicAcrossThreads)
{
    const TKX_String text(u"x");
    // Each pass adds and drops one reference, so the two threads do 400000 such pairs on one
    // counter. With a plain increment, updates could get lost and the count would end off 1 or
    // reach 0 too early.
    const auto churn = [&text] {
        for (int i = 0; i < 200000; ++i) {
            const TKX_String copy(text);
            (void)copy;
        }
    };
    std::thread first(churn);
    std::thread second(churn);
    // Both threads must have ended before RefCount is read, and before text goes away, since the
    // lambda holds it by reference.
    first.join();
    second.join();
    EXPECT_EQ(text.Rec()->RefCount, 1);
}

// The other side of the boundary makes and frees blocks with its own C
// allocator calls; these only agree when a block is exactly one malloc block.
TEST(KX_String, ABlockMadeByEitherSideIsFreedWithFree)
{
    // Made as a library in another language would: one malloc, count 1, zero at the end.
    auto *foreign = static_cast<TKX_StrRec *>(malloc(sizeof(TKX_StrRec) + 4 * sizeof(char16_t)));
    ASSERT_NE(foreign, nullptr);
    foreign->RefCount = 1;
    foreign->Length = 3;
    // Copies four units, the three letters and the zero. Length is 3 because it leaves out the
    // zero, while the allocation has to include it.
    memcpy(kx_detail::Chars(foreign), u"abc", 4 * sizeof(char16_t));
    {
        const TKX_String adopted = TKX_String::Adopt(foreign);
        EXPECT_EQ(foreign->RefCount, 1) << "Adopt takes the reference over";
        EXPECT_EQ(adopted, TKX_String(u"abc"));
    } // its last Release frees the block with free()

    TKX_String ours(u"xyz");
    // Detach hands the block over together with its reference and leaves ours empty, so the free
    // at the end is the only one.
    TKX_StrRec *const rec = ours.Detach();
    EXPECT_TRUE(ours.IsEmpty());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->RefCount, 1);
    EXPECT_EQ(rec->Length, 3);
    EXPECT_EQ(kx_detail::Chars(rec)[3], u'\0');
    // malloc_usable_size expects the start of a malloc block and reports at least the size asked
    // for, so this checks that there is room for the record, three units and the zero.
    EXPECT_GE(malloc_usable_size(rec), sizeof(TKX_StrRec) + 4 * sizeof(char16_t));
    free(rec); // what the other side does
}

} // namespace
