#include "control/plqmg_control_http/util/WDXConstants.h"

#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/ZQMBString.h"

namespace {

std::string utf8(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

TEST(WDXConstantsTest, OptionsMapToEnvironmentNames)
{
    // The root turns "-Word" into "WDX_" + the word in capitals: every option
    // constant maps to its environment constant that way, whatever its case.
    const std::pair<const ZQString*, const ZQString*> pairs[] = {
        {&WDXConstants::OPT_CONSOLE, &WDXConstants::ENV_CONSOLE},
        {&WDXConstants::OPT_CONF, &WDXConstants::ENV_CONF},
        {&WDXConstants::OPT_NAME, &WDXConstants::ENV_NAME},
        {&WDXConstants::OPT_ADAPTOR, &WDXConstants::ENV_ADAPTOR},
        {&WDXConstants::OPT_APP, &WDXConstants::ENV_APP},
        {&WDXConstants::OPT_ASSERT, &WDXConstants::ENV_ASSERT},
        {&WDXConstants::OPT_INITIALIZE, &WDXConstants::ENV_INITIALIZE},
    };
    for (const auto& [opt, env] : pairs) {
        ZQString word = opt->substring(1, -1);
        word.toUpperCase();
        EXPECT_EQ(utf8(*env), "WDX_" + utf8(word));
    }
    ZQString mixed(u"-Conf");
    ZQString word = mixed.substring(1, -1);
    word.toUpperCase();
    EXPECT_EQ("WDX_CONF", "WDX_" + utf8(word));
    EXPECT_EQ("WDX_CONF", utf8(WDXConstants::ENV_CONF));
}

TEST(WDXConstantsTest, NamesSeparatorsAndLevels)
{
    EXPECT_EQ("_defaultRoot_", utf8(WDXConstants::DEFAULT_ROOT));
    EXPECT_EQ("_defaultVHost_", utf8(WDXConstants::DEFAULT_VHOST));
    EXPECT_EQ("__KVR_REGISTRY__", utf8(WDXConstants::REGISTRY_QUEUE));
    EXPECT_EQ("__KVRAdmin__", utf8(WDXConstants::ADMIN_QUEUE));
    EXPECT_EQ("Vhost.xml", utf8(WDXConstants::VHOST_XML));
    EXPECT_EQ("MaxFIberThreads", utf8(WDXConstants::KEY_MAXFIBERTHREADS));
    EXPECT_EQ("NumSchedQueues", utf8(WDXConstants::KEY_NUMSCHEDQUEUES));

    // Application-level path: A ":" V "|>" N, nothing between.
    ZQString path(u"A");
    path += WDXConstants::SEP_ADAPTOR;
    path += u"V";
    path += WDXConstants::SEP_VHOST_APP;
    path += u"N";
    EXPECT_EQ("A:V|>N", utf8(path));
    ZQString inst(u"A");
    inst += WDXConstants::SEP_ADAPTOR;
    inst += u"V";
    inst += WDXConstants::SEP_VHOST;
    inst += u"P";
    inst += WDXConstants::SEP_APP;
    inst += u"N";
    EXPECT_EQ("A:V|P>N", utf8(inst));
    EXPECT_EQ(":|>", utf8(WDXConstants::SEP_ADAPTOR_VHOST));

    const char* levels[] = {"0 (unknown)", "1 (unknown)", "inst", "app", "vhost", "adaptor"};
    const char* dists[] = {"default", "clients", "insts", "apps", "vhosts", "5 (unknown)"};
    for (int i = 0; i < WDXConstants::LEVEL_COUNT; ++i) {
        EXPECT_EQ(levels[i], utf8(WDXConstants::LEVEL_NAMES[i]));
        EXPECT_EQ(dists[i], utf8(WDXConstants::DISTRIBUTION_NAMES[i]));
    }
}

}  // namespace
