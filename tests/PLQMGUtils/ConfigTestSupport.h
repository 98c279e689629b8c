// Shared pieces of the configuration tests: a temporary folder that goes
// with the test, file helpers, a sink that records traced texts, and a deep
// comparison of two trees.
#ifndef KVR_TESTS_CONFIGTESTSUPPORT_H
#define KVR_TESTS_CONFIGTESTSUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

namespace kvrtest {

inline std::string utf8(const ZQString& s)
{
    // The copy is made while the temporary conversion result still exists; returning its pointer
    // would leave it dangling.
    return s.toMultiByte().c_str();
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // rather than a pointer to a literal.
        char tmpl[] = "/tmp/kvr-config-XXXXXX";
        char* made = ::mkdtemp(tmpl);
        if (made != nullptr)
            m_path = made;
    }
    ~TempDir()
    {
        // The error_code overloads report failure without throwing, which matters in a destructor.
        std::error_code ec;
        // A test may have taken away the folder's own permissions, which would stop the removal of
        // its contents. Only the top folder is restored, not subfolders.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A key path from its steps.
inline std::vector<ZQString> keys(std::initializer_list<const char16_t*> list)
{
    std::vector<ZQString> out;
    for (const char16_t* k : list)
        out.push_back(ZQString(k));
    return out;
}

inline void writeFile(const std::string& path, const std::string& text)
{
    // Binary mode keeps line endings exactly as given, and existing content is replaced. The
    // stream closes on return, so a following readFile sees the whole text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Records the text of every traced message while it is registered.
class RecordingSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.push_back(utf8(ZQString(text)));
    }
    std::vector<std::string> texts()
    {
        // Returns a copy made under the lock, so the caller can walk it while further messages
        // arrive.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    bool saw(const std::string& needle)
    {
        // Goes through texts() and takes no lock here, because std::mutex is not recursive and
        // locking it twice would deadlock.
        for (const std::string& t : texts()) {
            if (t.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// Registers a RecordingSink for the life of the object.
class SinkScope {
public:
    // Members are initialised in declaration order, so m_sink must stay declared before m_ptr,
    // which is built from it. The raw pointer keeps the RecordingSink type that operator-> needs
    // for saw() and texts().
    SinkScope() : m_sink(new RecordingSink), m_ptr(m_sink)
    {
        m_index = DiagnosticLogger::Instance()->registerSystemSink(m_ptr);
    }
    ~SinkScope() { DiagnosticLogger::Instance()->unregisterSystemSink(m_index); }
    RecordingSink* operator->() { return m_sink; }

private:
    RecordingSink* m_sink;
    DiagnosticLoggerSinkPtr m_ptr;
    int m_index;
};

// Names, both forms of attributes and text, comments and children.
inline void expectSameTree(const ZQConfigNode* a, const ZQConfigNode* b, const std::string& where = "")
{
    // A failed ASSERT returns from this call only. In a recursive call the parent goes on with the
    // next child, so one run can report differences in several branches.
    ASSERT_TRUE(a != nullptr && b != nullptr) << where;
    std::string here = where + "/" + utf8(a->getName());
    EXPECT_EQ(utf8(a->getName()), utf8(b->getName())) << here;
    EXPECT_EQ(utf8(a->getData(false)), utf8(b->getData(false))) << here;
    EXPECT_EQ(utf8(a->getWrittenData()), utf8(b->getWrittenData())) << here;
    EXPECT_EQ(a->isCDATA(), b->isCDATA()) << here;
    // The loop tests only ia against its end, so unequal sizes must stop here or ib would run past
    // its own.
    ASSERT_EQ(a->getAttributes().size(), b->getAttributes().size()) << here;
    for (auto ia = a->getAttributes().begin(), ib = b->getAttributes().begin(); ia != a->getAttributes().end();
         ++ia, ++ib) {
        EXPECT_EQ(utf8(ia->first), utf8(ib->first)) << here;
        EXPECT_EQ(utf8(ia->second.written), utf8(ib->second.written)) << here;
        EXPECT_EQ(utf8(ia->second.value), utf8(ib->second.value)) << here;
    }
    // Converts to std::string so that a mismatch is printed as readable text.
    auto comments = [](const std::vector<ZQString>& v) {
        std::vector<std::string> out;
        for (const ZQString& s : v)
            out.push_back(utf8(s));
        return out;
    };
    EXPECT_EQ(comments(a->getOpeningComments()), comments(b->getOpeningComments())) << here;
    EXPECT_EQ(comments(a->getClosingComments()), comments(b->getClosingComments())) << here;
    ASSERT_EQ(a->getChildren().size(), b->getChildren().size()) << here;
    // Passing here extends the path at each level, so a failure in child "b" of root "a" is
    // labelled "/a/b".
    for (size_t i = 0; i < a->getChildren().size(); ++i)
        expectSameTree(a->getChildren()[i], b->getChildren()[i], here);
}

} // namespace kvrtest

#endif
