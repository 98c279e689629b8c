#include "PLQMGUtils/ZQClockFilter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using hrt::internal::iir_filter;
using hrt::internal::median_filter;
using hrt::internal::multi_filter;

TEST(ClockFilterTest, FiltersGiveTheirTabledOutputs)
{
    struct Case {
        const char* name;
        hrt::internal::abstract_filter* (*make)();
        std::vector<double> inputs;
        std::vector<double> outputs;
    };
    const Case cases[] = {
        {"median of 3 starts from zeros", [] () -> hrt::internal::abstract_filter* { return new median_filter(3); },
         {5, 1, 9}, {0, 1, 5}},
        {"median of 4 gives the upper middle", [] () -> hrt::internal::abstract_filter* { return new median_filter(4); },
         {1, 2, 3, 4}, {0, 1, 2, 3}},
        {"median of 1 follows its input", [] () -> hrt::internal::abstract_filter* { return new median_filter(1); },
         {3, -2}, {3, -2}},
        {"iir 0.6", [] () -> hrt::internal::abstract_filter* { return new iir_filter(0.6); },
         {1, 1, 1}, {0.4, 0.64, 0.784}},
        {"iir 1.0 keeps its value", [] () -> hrt::internal::abstract_filter* { return new iir_filter(1.0); },
         {7, 7}, {0, 0}},
        {"negative weight is accepted", [] () -> hrt::internal::abstract_filter* { return new iir_filter(-1.0); },
         {1, 1}, {2, 0}},
        {"median then iir", [] () -> hrt::internal::abstract_filter* {
             multi_filter* chain = new multi_filter(new median_filter(3));
             chain->add_filter(new iir_filter(0.6));
             return chain;
         },
         {1, 1, 1}, {0, 0.4, 0.64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hrt::internal::abstract_filter* filter = c.make();
        for (size_t i = 0; i < c.inputs.size(); ++i)
            EXPECT_NEAR(filter->feed(c.inputs[i]), c.outputs[i], 1e-12) << "input " << i;
        delete filter;
    }
}

TEST(ClockFilterTest, ChainMembersStoreTheirOwnLatestOutput)
{
    median_filter* median = new median_filter(3);
    iir_filter* iir = new iir_filter(0.6);
    multi_filter chain(median);
    chain.add_filter(iir);
    EXPECT_EQ(chain.update(1.0), 0.0);
    EXPECT_EQ(median->value(), 0.0);
    EXPECT_EQ(iir->value(), 0.0);
    EXPECT_NEAR(chain.update(1.0), 0.4, 1e-12);
    EXPECT_EQ(median->value(), 1.0);
    EXPECT_NEAR(iir->value(), 0.4, 1e-12);
    // update alone does not store the chain's own value.
    EXPECT_EQ(chain.value(), 0.0);

    chain.clear();
    EXPECT_EQ(median->value(), 0.0);
    EXPECT_EQ(iir->value(), 0.0);
    EXPECT_EQ(chain.feed(5.0), 0.0) << "the median window is zeros again";
}

TEST(ClockFilterTest, ResetMedianKeepsItsLength)
{
    median_filter median(3);
    median.feed(4);
    median.feed(4);
    median.reset();
    EXPECT_EQ(median.feed(9), 0.0);
}

TEST(ClockFilterTest, RefusesBadArguments)
{
    EXPECT_THROW(iir_filter(1.0000001), std::logic_error);
    try {
        multi_filter chain(nullptr);
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid pointer passed to multi_filter::multi_filter");
    }
    multi_filter chain(new iir_filter(0.5));
    try {
        chain.add_filter(nullptr);
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid pointer passed to multi_filter::add_filter");
    }
}
