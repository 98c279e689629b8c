/*
 * Smooths a series of measurements one input at a time. Callers use feed, which runs the derived
 * update and then stores its result, so an update still sees the previous output through value();
 * a chain feeds each filter the output of the one before it.
 */
#include "PLQMGUtils/ZQClockFilter.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace hrt {
namespace internal {

abstract_filter::~abstract_filter() = default;

iir_filter::iir_filter(double w) : abstract_filter(0.0), m_oldWeight(w), m_newWeight(1.0 - w)
{
    if (w > 1.0)
        throw std::logic_error("Weighting factor for old value cannot exceed 1.0 (100%)");
}

double iir_filter::update(double x)
{
    return m_oldWeight * value() + m_newWeight * x;
}

// Nothing to drop here: the only history is the stored value, which clear sets to 0.0 itself.
void iir_filter::reset()
{
}

median_filter::median_filter(unsigned n) : abstract_filter(0.0), m_window(n, 0.0)
{
}

double median_filter::update(double x)
{
    // A window built with n = 0 has nothing to pop on the first input and holds one element from
    // then on.
    if (!m_window.empty())
        m_window.pop_front();
    m_window.push_back(x);
    std::vector<double> sorted(m_window.begin(), m_window.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

void median_filter::reset()
{
    std::fill(m_window.begin(), m_window.end(), 0.0);
}

multi_filter::multi_filter(abstract_filter* first) : abstract_filter(0.0)
{
    if (first == nullptr)
        throw std::invalid_argument("Invalid pointer passed to multi_filter::multi_filter");
    m_filters.push_back(first);
}

multi_filter::~multi_filter()
{
    for (abstract_filter* filter : m_filters)
        delete filter;
}

void multi_filter::add_filter(abstract_filter* filter)
{
    if (filter == nullptr)
        throw std::invalid_argument("Invalid pointer passed to multi_filter::add_filter");
    m_filters.push_back(filter);
}

double multi_filter::update(double x)
{
    for (abstract_filter* filter : m_filters)
        x = filter->feed(x);
    return x;
}

void multi_filter::reset()
{
    for (abstract_filter* filter : m_filters)
        filter->clear();
}

} // namespace internal
} // namespace hrt
