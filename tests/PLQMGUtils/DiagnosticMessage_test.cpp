/*
 * Checks how a message turns its id and parameters into text, and that the catalogue behind it is
 * one shared object. Messages look up their text by id and fill the inserts when getString() is
 * called, while the parameters stay unchanged in the message. The remaining tests start several
 * threads at once to check the shared catalogue and the run-once helper.
 */
#include "PLQMGUtils/DiagnosticMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string str(const ZQString& s)
{
    // The length is passed so that a null unit inside the string would be compared too.
    return std::u16string(s.c_str(), s.length());
}

const int kPlainText = 0x40000495;
const int kAssertId = static_cast<int>(0xC00004FFu);

TEST(DiagnosticMessageTest, TextIsTheCatalogueTextWithParametersFilledIn)
{
    ErrorMessage e(258, kAssertId, ZQString("a.cpp"), ZQString("12"));
    EXPECT_EQ(str(e.getString()), u"Assertion failed in a.cpp at line 12.");
    EXPECT_EQ(str(e.getUnformatted()), u"Assertion failed in %1 at line %2.");
    EXPECT_EQ(e.getSeverity(), DiagnosticMessage::ERROR);
    EXPECT_EQ(e.getFacility(), 258);
    EXPECT_EQ(e.getID(), kAssertId);
    // The message number is the low part of the id: 0xC00004FF gives 0x04FF.
    EXPECT_EQ(e.getMsgID(), 0x04FF);

    // Inserted text is not scanned again, so the "%1" and the lone "%" inside the parameter come
    // out as they are.
    InformationMessage plain(258, kPlainText, ZQString("CORE\t7\thello %1 100%"));
    EXPECT_EQ(str(plain.getString()), u"CORE\t7\thello %1 100%");
    EXPECT_EQ(plain.getSeverity(), DiagnosticMessage::INFORMATION);
    EXPECT_EQ(WarningMessage(1, 2).getSeverity(), DiagnosticMessage::WARNING);
    EXPECT_EQ(SuccessMessage(1, 2).getSeverity(), DiagnosticMessage::SUCCESS);
}

TEST(DiagnosticMessageTest, WithoutParametersInsertsStayVisible)
{
    EXPECT_EQ(str(InformationMessage(258, kPlainText).getString()), u"%1");
    // An id without catalogue text gives an empty string even when a parameter is supplied.
    EXPECT_EQ(str(InformationMessage(258, 0x40001234, ZQString("x")).getString()), u"");
}

TEST(DiagnosticMessageTest, LongParametersAreCutTo1023Units)
{
    struct Case {
        int length;
        int expected;
    } cases[] = {{1023, 1023}, {1024, 1023}, {5000, 1023}, {10, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::u16string param(c.length, u'x');
        // A distinct first unit proves that the cut takes the tail and keeps the head.
        param[0] = u'<';
        InformationMessage m(258, kPlainText, ZQString(param.c_str()));
        ZQString text = m.getString();
        EXPECT_EQ(text.length(), c.expected);
        EXPECT_EQ(text.charAt(0), u'<');
        EXPECT_EQ(m.getValues()[0].length(), c.length) << "the message keeps its parameter whole";
    }
}

TEST(DiagnosticMessageTest, FacilityNameFallsBackToDecimal)
{
    EXPECT_EQ(str(ErrorMessage(258, kAssertId).getFacilityName()), u"Core");
    EXPECT_EQ(str(ErrorMessage(999, kAssertId).getFacilityName()), u"999");
}

TEST(DiagnosticMessageTest, CopyAssignAndSwapExchangeEveryField)
{
    ErrorMessage a(258, kAssertId, ZQString("f"), ZQString("1"));
    InformationMessage b(257, kPlainText, ZQString("text"));
    // Severity is stored as data and does not follow the declared type. So `c` turns from error to
    // information on assignment, and after Swap() `a`, declared an ErrorMessage, holds the
    // information message.
    DiagnosticMessage c(a);
    c = b;
    EXPECT_EQ(c.getSeverity(), DiagnosticMessage::INFORMATION);
    EXPECT_EQ(c.getFacility(), 257);
    EXPECT_EQ(str(c.getString()), u"text");
    a.Swap(c);
    EXPECT_EQ(a.getID(), kPlainText);
    EXPECT_EQ(a.getValues().size(), 1u);
    EXPECT_EQ(c.getID(), kAssertId);
    EXPECT_EQ(c.getSeverity(), DiagnosticMessage::ERROR);
    EXPECT_EQ(str(c.getString()), u"Assertion failed in f at line 1.");
}

TEST(ResourceMapTest, DefaultCatalogueIsOneObjectForEveryThread)
{
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed; join() puts the writes before the reads.
    std::vector<IResourceMap*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = ResourceMap::getResourceMap(ResourceMap::DEFAULT_MODULE); });
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (IResourceMap* map : seen)
        EXPECT_EQ(map, seen[0]);
    EXPECT_EQ(str(seen[0]->getString(kPlainText)), u"%1");
    EXPECT_EQ(str(seen[0]->apply(kAssertId, ZQString("x.cpp"), ZQString("3"))), u"Assertion failed in x.cpp at line 3.");
    std::u16string path = str(ResourceMap::getDefaultMessageModulePath());
    EXPECT_EQ(path.substr(path.size() - 14), u"/libKVRCore.so");
}

class CountingOnce : public plq::util::hidden::IOnce {
public:
    void operator()() override { runs.fetch_add(1); }
    // Atomic, so that a second run on another thread would be counted reliably.
    std::atomic<int> runs{0};
};

TEST(CallOnceTest, RunsTheInitialiserOnceAcrossThreads)
{
    int32_t flag = 0;
    CountingOnce once;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { plq::util::callOnce(flag, once); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(once.runs.load(), 1);
    // callOnce() leaves this value in the flag when the initialiser has run; a flag that starts
    // with it, as `done` does below, skips the initialiser.
    EXPECT_EQ(static_cast<uint32_t>(flag), 0xC15730E2u);

    int32_t done = static_cast<int32_t>(0xC15730E2u);
    CountingOnce never;
    plq::util::callOnce(done, never);
    EXPECT_EQ(never.runs.load(), 0);
}

} // namespace
