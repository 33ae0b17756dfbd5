// Counted and uncounted pointers to runtime objects, and the process object.

#include <gtest/gtest.h>

#include <utility>

#include "Fixture.h"
#include "kelm/log-inl.h"
#include "logging/Log.h"

namespace {

namespace ifc = kelm::iface::com::tarsel::kelm;
using kelm::detail::BasePtr;
using kelm::detail::GetProcess;
using kelm::detail::OwningPtrPolicy;
using kelm::detail::View;
using kelm_test::KelmTest;
using kelm_test::Stats;
using Owning = BasePtr<ifc::IError, OwningPtrPolicy>;

ifc::IError* NewError() {
    return static_cast<ifc::IError*>(KelmTestNewError("p", 1, "", 0, nullptr));
}

KelmTestObjectInfo Info(const void* object) {
    KelmTestObjectInfo info{};
    EXPECT_TRUE(KelmTestGetObjectInfo(object, &info));
    return info;
}

class PtrTest : public KelmTest {};

TEST_F(PtrTest, NullOwningPointerCountsNothing) {
    {
        Owning null;
        Owning copy(null);
        Owning moved(std::move(copy));
        EXPECT_FALSE(moved);
        EXPECT_TRUE(!null);
        null.Reset();
    }
    EXPECT_EQ(Stats().add_ref_calls, 0u);
    EXPECT_EQ(Stats().release_calls, 0u);
}

TEST_F(PtrTest, CopyCountsOnceAndEachCopyReleasesOnce) {
    ifc::IError* const e = NewError();
    {
        Owning a = Owning::Adopt(e);
        EXPECT_EQ(Info(e).add_ref_calls, 0u) << "Adopt takes over the reference";
        Owning b(a);
        EXPECT_EQ(a.Get(), b.Get());
        EXPECT_EQ(Info(e).references, 2);
    }
    const KelmTestObjectInfo info = Info(e);
    EXPECT_EQ(info.add_ref_calls, 1u);
    EXPECT_EQ(info.release_calls, 2u);
    EXPECT_FALSE(info.alive);
}

TEST_F(PtrTest, MoveLeavesTheSourceNullAndCountsNothing) {
    ifc::IError* const e = NewError();
    Owning a = Owning::Adopt(e);
    Owning b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.Get(), e);
    EXPECT_EQ(Info(e).add_ref_calls, 0u);
    EXPECT_EQ(Info(e).release_calls, 0u);
    Owning c = Owning::Adopt(NewError());
    ifc::IError* const old = c.Get();
    c = std::move(b);
    EXPECT_EQ(c.Get(), e);
    EXPECT_FALSE(Info(old).alive) << "move assignment releases what the target held";
}

TEST_F(PtrTest, ResetAndDetach) {
    ifc::IError* const e = NewError();
    Owning a = Owning::Adopt(e);
    ifc::IError* const raw = a.Detach();
    EXPECT_FALSE(a);
    EXPECT_EQ(Info(e).release_calls, 0u);
    Owning b = Owning::Adopt(raw);
    b.Reset();
    EXPECT_FALSE(b);
    b.Reset();
    EXPECT_EQ(Info(e).release_calls, 1u);
}

TEST_F(PtrTest, ViewsNeverCount) {
    ifc::IError* const e = NewError();
    {
        View<ifc::IError> v = View<ifc::IError>::Adopt(e);
        View<ifc::IError> copy(v);
        View<ifc::IError>& self = copy;
        copy = self;
        View<ifc::IError> other;
        other = v;
        View<ifc::IError> moved(std::move(other));
        EXPECT_EQ(moved.Get(), e);
        EXPECT_EQ(copy.Get(), e);
    }
    EXPECT_EQ(Info(e).add_ref_calls, 0u);
    EXPECT_EQ(Info(e).release_calls, 0u);
    Owning::Adopt(e).Reset();
}

TEST_F(PtrTest, TheProcessObjectIsFetchedOnceAndNeverCounted) {
    const auto first = GetProcess();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(GetProcess().Get(), first.Get());
    logging::log(1, "uses the process object");
    try {
        throw kelm::iface::com::tarsel::kelm::_kelm_::MalformedErrorError<>(
            kelm::detail::StringView("made by the process object"));
    } catch (const std::exception&) {
    }
    const KelmTestStats s = Stats();
    EXPECT_EQ(s.process_fetches, 0u) << "fetched before this test, never again";
    EXPECT_EQ(s.process_add_ref_calls, 0u);
    EXPECT_EQ(s.process_release_calls, 0u);
}

}  // namespace
