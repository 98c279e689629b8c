// Filters that smooth the clock synchronizer's measured error: a recursive
// (IIR) filter, a sliding median and a chain that applies several in turn.
// Internal to KVRCore.
//
// Threads: a filter is used by one thread at a time (the tuner thread).
// Virtual operations are kept in the system's slot order: destructor,
// value, update, reset.
#ifndef KVR_PLQMGUTILS_ZQCLOCKFILTER_H
#define KVR_PLQMGUTILS_ZQCLOCKFILTER_H

#include <deque>
#include <list>

namespace hrt {
namespace internal {

class abstract_filter {
public:
    explicit abstract_filter(double initial) : m_value(initial) {}
    virtual ~abstract_filter();
    abstract_filter(const abstract_filter&) = delete;
    abstract_filter& operator=(const abstract_filter&) = delete;

    // The last stored output.
    virtual double value() const { return m_value; }
    // The output for input x; does not store it.
    virtual double update(double x) = 0;
    // Clears the history (not the stored value).
    virtual void reset() = 0;

    // Stores update(x) as the value and returns it.
    double feed(double x)
    {
        m_value = update(x);
        return m_value;
    }
    // reset, then the stored value 0.0.
    void clear()
    {
        reset();
        m_value = 0.0;
    }
    void set_value(double v) { m_value = v; }

private:
    double m_value;
};

// w * value + (1 - w) * x. Throws std::logic_error for w above 1.0.
class iir_filter : public abstract_filter {
public:
    explicit iir_filter(double w);
    double update(double x) override;
    void reset() override;

private:
    double m_oldWeight;
    double m_newWeight;
};

// The element n / 2 of the last n inputs sorted ascending (the window
// starts as n zeros).
class median_filter : public abstract_filter {
public:
    explicit median_filter(unsigned n);
    double update(double x) override;
    void reset() override;

private:
    std::deque<double> m_window;
};

// Each filter's update in turn, each member storing its own output. Owns
// its filters; throws std::invalid_argument for a null one.
class multi_filter : public abstract_filter {
public:
    explicit multi_filter(abstract_filter* first);
    ~multi_filter() override;
    void add_filter(abstract_filter* filter);
    double update(double x) override;
    void reset() override;

private:
    std::list<abstract_filter*> m_filters;
};

} // namespace internal
} // namespace hrt

#endif
