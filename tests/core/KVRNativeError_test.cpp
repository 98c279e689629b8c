#include "core/KVRNativeError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "PLQMGUtils/ZQMBString.h"

namespace {

TEST(KVRNativeError, SystemTextThenTheNumberOrTheNumberAlone)
{
    struct Case {
        int err;
        const char* text;
    };
    const Case cases[] = {
        { ENOENT, "No such file or directory 2" },
        { EACCES, "Permission denied 13" },
        { 0, "Success 0" },
        { 99999, "99999" },
        { -5, "-5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        errno = c.err;
        EXPECT_EQ(std::string(getLastNativeErrorText().toMultiByte().c_str()), c.text);
    }
}

} // namespace
