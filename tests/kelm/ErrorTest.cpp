// Framework errors: classification through the runtime's error search, the classes, what(), the
// error lists, and the failure paths of classification itself.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "kelm/log-inl.h"

namespace {

namespace errors = kelm::iface::com::tarsel::kelm::_kelm_;
namespace ifc = kelm::iface::com::tarsel::kelm;
using kelm::detail::BasePtr;
using kelm::detail::GetProcess;
using kelm::detail::OwningPtrPolicy;
using kelm::detail::StringView;
using kelm::detail::ThrowIfError;
using kelm_test::KelmTest;
using kelm_test::Stats;

ifc::IError* NewError(const std::string& id, const std::string& message,
                      const char* ancestors = nullptr) {
    return static_cast<ifc::IError*>(
        KelmTestNewError(id.data(), id.size(), message.data(), message.size(), ancestors));
}

KelmTestObjectInfo Info(const void* object) {
    KelmTestObjectInfo info{};
    EXPECT_TRUE(KelmTestGetObjectInfo(object, &info));
    return info;
}

// The most derived registered class that catches what `raise` throws (0: BaseError).
template <class Raise>
int ClassOf(Raise&& raise, std::string* what = nullptr) {
    try {
        raise();
    } catch (const errors::ForeignOutOfBoundsError<>& e) {
        if (what)
            *what = e.what();
        return 11;
    } catch (const errors::OutOfBoundsError<>& e) {
        if (what)
            *what = e.what();
        return 10;
    } catch (const errors::RangeError<>& e) {
        if (what)
            *what = e.what();
        return 13;
    } catch (const errors::InvalidArgumentError<>& e) {
        if (what)
            *what = e.what();
        return 9;
    } catch (const errors::AbiBreakError<>& e) {
        if (what)
            *what = e.what();
        return 1;
    } catch (const errors::BadImplCastError<>& e) {
        if (what)
            *what = e.what();
        return 2;
    } catch (const errors::MalformedErrorError<>& e) {
        if (what)
            *what = e.what();
        return 3;
    } catch (const errors::NoSuchInterfaceError<>& e) {
        if (what)
            *what = e.what();
        return 4;
    } catch (const errors::OutOfMemoryError<>& e) {
        if (what)
            *what = e.what();
        return 5;
    } catch (const errors::ForeignError<>& e) {
        if (what)
            *what = e.what();
        return 6;
    } catch (const errors::ForeignInvalidArgumentError<>& e) {
        if (what)
            *what = e.what();
        return 7;
    } catch (const errors::ForeignLogicError<>& e) {
        if (what)
            *what = e.what();
        return 8;
    } catch (const errors::ForeignRuntimeError<>& e) {
        if (what)
            *what = e.what();
        return 12;
    } catch (const errors::BaseError<>& e) {
        if (what)
            *what = e.what();
        return 0;
    } catch (...) {
        return -1;
    }
    return -2;  // did not throw
}

int Classify(ifc::IError* error, std::string* what = nullptr) {
    return ClassOf([error] { ThrowIfError(error); }, what);
}

const char* const kClassNames[] = {
    "AbiBreakError",
    "BadImplCastError",
    "MalformedErrorError",
    "NoSuchInterfaceError",
    "OutOfMemoryError",
    "ForeignError",
    "ForeignInvalidArgumentError",
    "ForeignLogicError",
    "InvalidArgumentError",
    "OutOfBoundsError",
    "ForeignOutOfBoundsError",
    "ForeignRuntimeError",
    "RangeError",
};

std::string IdOf(int position) {
    return std::string("com.tarsel.kelm.") + kClassNames[position - 1];
}

class ErrorTest : public KelmTest {};

TEST_F(ErrorTest, NullErrorThrowsNothing) {
    ThrowIfError(nullptr);
    EXPECT_EQ(Stats().error_search_calls, 0u);
    EXPECT_EQ(Stats().release_calls, 0u);
}

TEST_F(ErrorTest, EachRegisteredIdIsThrownAsItsClass) {
    for (int p = 1; p <= 13; ++p) {
        std::string what;
        EXPECT_EQ(Classify(NewError(IdOf(p), "m"), &what), p) << IdOf(p);
        EXPECT_EQ(what, "[" + IdOf(p) + "]: m");
    }
    EXPECT_EQ(Stats().error_search_calls, 13u);
}

template <class Handler>
bool Catches(const std::string& id) {
    try {
        ThrowIfError(NewError(id, ""));
    } catch (const Handler&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

TEST_F(ErrorTest, HandlersOfAncestorsCatchAndOthersDoNot) {
    const std::string out_of_bounds = IdOf(10);
    EXPECT_TRUE(Catches<errors::OutOfBoundsError<>>(out_of_bounds));
    EXPECT_TRUE(Catches<errors::InvalidArgumentError<>>(out_of_bounds));
    EXPECT_TRUE(Catches<errors::BaseError<>>(out_of_bounds));
    EXPECT_TRUE(Catches<std::exception>(out_of_bounds));
    EXPECT_FALSE(Catches<errors::RangeError<>>(out_of_bounds));

    const std::string foreign_invalid = IdOf(7);
    EXPECT_FALSE(Catches<errors::InvalidArgumentError<>>(foreign_invalid));
    EXPECT_TRUE(Catches<errors::ForeignInvalidArgumentError<>>(foreign_invalid));

    const std::string foreign_oob = IdOf(11);
    EXPECT_TRUE(Catches<errors::OutOfBoundsError<>>(foreign_oob));
    EXPECT_TRUE(Catches<errors::InvalidArgumentError<>>(foreign_oob));
    EXPECT_TRUE(Catches<errors::InvalidArgumentError<>>(IdOf(13)));
    EXPECT_FALSE(Catches<errors::ForeignError<>>(IdOf(12)));
}

TEST_F(ErrorTest, UnknownIdBecomesBaseErrorWithTheRuntimesTexts) {
    std::string what;
    EXPECT_EQ(Classify(NewError("com.example.Unknown", "what happened"), &what), 0);
    EXPECT_EQ(what, "[com.example.Unknown]: what happened");
}

TEST_F(ErrorTest, AnUnknownIdWithARegisteredAncestorTakesTheNearestClass) {
    EXPECT_EQ(Classify(NewError("com.example.Custom", "",
                                "com.example.Middle,com.tarsel.kelm.ForeignOutOfBoundsError,"
                                "com.tarsel.kelm.OutOfBoundsError")),
              11);
}

TEST_F(ErrorTest, ForcedSearchAnswersPickTheHandler) {
    KelmTestSetSearchAnswer(10);
    EXPECT_EQ(Classify(NewError("anything", "")), 10);
    KelmTestSetSearchAnswer(7);
    EXPECT_EQ(Classify(NewError("anything", "")), 7);
    KelmTestSetSearchAnswer(0);
    EXPECT_EQ(Classify(NewError(IdOf(3), "")), 0);
}

TEST_F(ErrorTest, TheErrorIsReleasedOnceMoreThanItWasCounted) {
    ifc::IError* const e = NewError(IdOf(9), "counted");
    try {
        ThrowIfError(e);
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "[com.tarsel.kelm.InvalidArgumentError]: counted");
        (void)caught.what();
        EXPECT_EQ(Info(e).references, 1);
    }
    const KelmTestObjectInfo info = Info(e);
    EXPECT_EQ(info.references, 0);
    EXPECT_EQ(info.add_ref_calls, 1u);  // the one what() build
    EXPECT_EQ(info.release_calls, info.add_ref_calls + 1);
}

std::vector<KelmTestEvent> Journal() {
    std::vector<KelmTestEvent> events(KelmTestJournalSize());
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_TRUE(KelmTestGetJournalEvent(i, &events[i]));
    return events;
}

TEST_F(ErrorTest, SearchFailingOnceClassifiesItsOwnError) {
    KelmTestSetFault(KELM_FAULT_ERROR_SEARCH_ERROR, 1);
    KelmTestSetFaultError(KELM_FAULT_ERROR_SEARCH_ERROR, "com.tarsel.kelm.RangeError",
                          "search broke");
    ifc::IError* const e = NewError(IdOf(1), "lost");
    std::string what;
    KelmTestSetJournal(1);
    EXPECT_EQ(Classify(e, &what), 13);
    KelmTestSetJournal(0);
    EXPECT_EQ(what, "[com.tarsel.kelm.RangeError]: search broke");
    EXPECT_EQ(Info(e).references, 0);
    EXPECT_EQ(Stats().error_search_calls, 2u);

    // The error handed in is gone before its replacement is classified: the only events between
    // the two searches are its last release.
    const std::vector<KelmTestEvent> events = Journal();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, KELM_EVENT_ERROR_SEARCH);
    EXPECT_EQ(events[0].object, e);
    EXPECT_EQ(events[0].references, 1);
    EXPECT_EQ(events[1].kind, KELM_EVENT_RELEASE);
    EXPECT_EQ(events[1].object, e);
    EXPECT_EQ(events[1].references, 0);
    EXPECT_EQ(events[2].kind, KELM_EVENT_ERROR_SEARCH);
    EXPECT_NE(events[2].object, e) << "the search's own error is classified";
    for (size_t i = 2; i < events.size(); ++i)
        EXPECT_NE(events[i].object, e) << "event " << i << " touches the released error";
}

TEST_F(ErrorTest, SearchFailingTwiceRaisesMalformedErrorError) {
    KelmTestSetFault(KELM_FAULT_ERROR_SEARCH_ERROR, 2);
    ifc::IError* const e = NewError(IdOf(1), "lost");
    std::string what;
    EXPECT_EQ(Classify(e, &what), 3);
    EXPECT_EQ(what, "[com.tarsel.kelm.MalformedErrorError]: [recursive]");
    EXPECT_EQ(Info(e).references, 0);
    EXPECT_EQ(Stats().create_error_calls, 1u);
    // Only the exception's own error was alive while it was caught; the fixture checks the rest.
}

TEST_F(ErrorTest, RuntimeFailingEveryCreationAndSearchGivesOneBaseError) {
    KelmTestSetFault(KELM_FAULT_ERROR_SEARCH_ERROR, -1);
    KelmTestSetFault(KELM_FAULT_CREATE_ERROR_ERROR, -1);
    int thrown = 0;
    std::string what;
    try {
        ThrowIfError(NewError(IdOf(1), "first"));
    } catch (const errors::MalformedErrorError<>&) {
        ADD_FAILURE() << "no MalformedErrorError can be created";
    } catch (const errors::BaseError<>& e) {
        ++thrown;
        what = e.what();
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(what, "[com.tarsel.kelm.ForeignRuntimeError]: stand-in fault: KelmErrorSearch");
    EXPECT_EQ(Stats().error_search_calls, 4u);
    EXPECT_EQ(Stats().create_error_calls, 1u);
    // A second raise on the same thread behaves the same: the guard was reset.
    EXPECT_EQ(Classify(NewError(IdOf(2), "second")), 0);
    EXPECT_EQ(Stats().error_search_calls, 8u);
}

TEST_F(ErrorTest, CreateErrorFailureThrowsThatError) {
    KelmTestSetFault(KELM_FAULT_CREATE_ERROR_ERROR, 1);
    KelmTestSetFaultError(KELM_FAULT_CREATE_ERROR_ERROR, "com.tarsel.kelm.OutOfMemoryError",
                          "no room");
    try {
        throw errors::MalformedErrorError<>(StringView("never made"));
    } catch (const errors::OutOfMemoryError<>& e) {
        EXPECT_STREQ(e.what(), "[com.tarsel.kelm.OutOfMemoryError]: no room");
    } catch (...) {
        ADD_FAILURE() << "the creation's own error must be thrown";
    }
}

TEST_F(ErrorTest, ErrorsRaisedFromAMessage) {
    try {
        throw errors::MalformedErrorError<>(StringView("[recursive]"));
    } catch (const errors::BaseError<>& e) {
        EXPECT_STREQ(e.what(), "[com.tarsel.kelm.MalformedErrorError]: [recursive]");
    }
    KelmTestSetFault(KELM_FAULT_NO_LOGGER_INTERFACE, 1);
    try {
        (void)GetProcess().QueryInterfaceOrThrow<ifc::ILogger>();
        ADD_FAILURE() << "no logger interface must throw";
    } catch (const errors::NoSuchInterfaceError<>& e) {
        EXPECT_STREQ(e.what(),
                     "[com.tarsel.kelm.NoSuchInterfaceError]: no such interface: "
                     "com.tarsel.kelm.ILogger");
    }
}

TEST_F(ErrorTest, WhatOfEmptyTextsAndOfTextsWithZeroBytes) {
    std::string what;
    EXPECT_EQ(Classify(NewError("", ""), &what), 0);
    EXPECT_EQ(what, "[]: ");
    EXPECT_EQ(Classify(NewError(std::string("com.cut\0rest", 12), std::string("m\0n", 3)), &what),
              0);
    EXPECT_EQ(what, "[com.cut]: m");
}

TEST_F(ErrorTest, WhatFallsBackAndCachesTheFallback) {
    for (KelmTestFault fault :
         {KELM_FAULT_GET_ERROR_ID_ERROR, KELM_FAULT_GET_ERROR_MESSAGE_ERROR}) {
        KelmTestSetFault(fault, 1);
        try {
            ThrowIfError(NewError(IdOf(5), "m"));
        } catch (const std::exception& e) {
            const char* const first = e.what();
            EXPECT_STREQ(first, "[error making error message]");
            const KelmTestStats before = Stats();
            EXPECT_EQ(e.what(), first);
            EXPECT_EQ(Stats().get_error_id_calls, before.get_error_id_calls);
            EXPECT_EQ(Stats().get_error_message_calls, before.get_error_message_calls);
            EXPECT_EQ(Stats().change_capacity_calls, before.change_capacity_calls);
        }
    }
}

TEST_F(ErrorTest, LongTextsAreReadIntoLargeStrings) {
    const std::string id = "com.example." + std::string(60, 'I');
    const std::string message(200, 'M');
    std::string what;
    EXPECT_EQ(Classify(NewError(id, message), &what), 0);
    EXPECT_EQ(what, "[" + id + "]: " + message);
}

TEST_F(ErrorTest, TextGetterFailureThrowsAndLeavesNoStorage) {
    ifc::IError* const e = NewError("com.example." + std::string(60, 'x'), std::string(80, 'y'));
    BasePtr<ifc::IError, OwningPtrPolicy> held = BasePtr<ifc::IError, OwningPtrPolicy>::Adopt(e);
    KelmTestSetFault(KELM_FAULT_GET_ERROR_MESSAGE_ERROR, 1);
    KelmTestSetFaultError(KELM_FAULT_GET_ERROR_MESSAGE_ERROR, IdOf(8).c_str(), "getter");
    EXPECT_THROW((void)kelm::detail::GetErrorMessage(e), errors::ForeignLogicError<>);
    const kelm::detail::String id = kelm::detail::GetErrorId(e);
    EXPECT_EQ(id.size(), 72u);
}

TEST_F(ErrorTest, FirstWhatCallsThatOverlapReturnOneText) {
    KelmTestSetRendezvous(KELM_RENDEZVOUS_GET_ERROR_ID, 2);
    try {
        ThrowIfError(NewError(IdOf(12), "raced"));
    } catch (const std::exception& e) {
        const char* results[2] = {nullptr, nullptr};
        std::thread a([&] { results[0] = e.what(); });
        std::thread b([&] { results[1] = e.what(); });
        a.join();
        b.join();
        EXPECT_EQ(Stats().get_error_id_calls, 2u) << "both first calls build the text";
        EXPECT_EQ(results[0], results[1]);
        EXPECT_STREQ(results[0], "[com.tarsel.kelm.ForeignRuntimeError]: raced");
        EXPECT_EQ(e.what(), results[0]);
        EXPECT_EQ(Stats().get_error_id_calls, 2u);
    }
}

uint32_t ReferenceFnv1a(const std::string& s) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s)
        h = (h ^ c) * 0x01000193u;
    return h;
}

TEST_F(ErrorTest, TheListsDescribeTheThirteenClassesInOrder) {
    const auto index = kelm::detail::GetErrorIndex();
    const auto descriptions = kelm::detail::GetErrDesc();
    const auto handlers = kelm::detail::GetErrHandlers();
    ASSERT_EQ(index.size(), 13u);
    ASSERT_EQ(descriptions.size(), 13u);
    ASSERT_EQ(handlers.size(), 13u);
    const std::string invalid = IdOf(9);
    const std::string oob = IdOf(10) + "," + invalid;
    const std::vector<std::string> chains = {IdOf(1),
                                             IdOf(2),
                                             IdOf(3),
                                             IdOf(4),
                                             IdOf(5),
                                             IdOf(6),
                                             IdOf(7),
                                             IdOf(8),
                                             IdOf(9),
                                             oob,
                                             IdOf(11) + "," + oob,
                                             IdOf(12),
                                             IdOf(13) + "," + invalid};
    const size_t own_sizes[] = {29, 32, 35, 36, 32, 28, 43, 33, 36, 32, 39, 35, 26};
    const size_t chain_sizes[] = {29, 32, 35, 36, 32, 28, 43, 33, 36, 69, 109, 35, 63};
    for (int p = 1; p <= 13; ++p) {
        const auto& d = descriptions[static_cast<size_t>(p - 1)];
        EXPECT_EQ(index[static_cast<size_t>(p - 1)], ReferenceFnv1a(IdOf(p))) << p;
        EXPECT_EQ(std::string(d.chain, d.chain_size), chains[static_cast<size_t>(p - 1)]) << p;
        EXPECT_EQ(d.chain[d.chain_size], '\0');
        EXPECT_EQ(d.chain_size, chain_sizes[p - 1]);
        EXPECT_EQ(d.id_size, own_sizes[p - 1]);
        EXPECT_EQ(d.reserved, 0u);
        // The handler at p throws the class at p, whatever the error it is handed.
        const auto handler = handlers[static_cast<size_t>(p - 1)].handler;
        EXPECT_EQ(ClassOf([handler] {
                      handler(BasePtr<ifc::IError, OwningPtrPolicy>::Adopt(NewError("x", "y")));
                  }),
                  p);
    }
}

TEST_F(ErrorTest, ClassificationRunsOnManyThreadsAtOnce) {
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&right, t] {
            for (int i = 0; i < 50; ++i) {
                const int p = 1 + (t + i) % 13;
                std::string what;
                if (Classify(NewError(IdOf(p), "t"), &what) == p &&
                    what == "[" + IdOf(p) + "]: t") {
                    ++right;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(right.load(), 400);
}

class ErrorDeathTest : public KelmTest {};

TEST_F(ErrorDeathTest, NullErrorIsABrokenInvariant) {
    EXPECT_DEATH(kelm::detail::ThrowErrorAsException<false>(nullptr), "Assertion `error' failed");
}

TEST_F(ErrorDeathTest, PositionBeyondTheHandlerListIsABrokenInvariant) {
    EXPECT_DEATH(
        {
            KelmTestSetSearchAnswer(14);
            ThrowIfError(NewError("x", ""));
        },
        "Assertion `result.index_offset <= handlers.size\\(\\)' failed");
}

}  // namespace
