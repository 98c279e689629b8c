// A library for the dynamic-library tests to load.
extern "C" int kvrTestAnswer()
{
    return 42;
}
