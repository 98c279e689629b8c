// Start-up of KVRCore.
//
// The library's process-wide objects are defined beside the code that owns
// them: the empty strings (ZQString.cpp, ZQMBString.cpp), the table's empty
// key (KVRTHash.cpp), the console switch (ZQStrUtil.cpp), the address
// settings (ZQAddressSettings.cpp), the symbol table and its mutex
// (ZQConfig.cpp), the diagnostic logger's mutex and file name
// (DiagnosticLogger.cpp), the access-log names (WDXLogConstants.cpp), the
// log levels, restart keys and cause names, the event distributor and the
// system statistics, the directory variables and the mutex pools of the
// core and transport units. The loader builds them before dlopen returns
// (or main runs), one source file after the other in link order, which is
// the order of the numbered unit files: the foundation before the core. No
// object uses another while it is built except through the string pool,
// which is made on first use. They are destroyed at unload in the reverse
// order, except the singletons that detached threads may still use while
// the process exits: those are made with new and never destroyed.
//
// There is no entry-point work on this system: thread starts and ends never
// enter the library, and the socket layer needs no start-up.
#include <boost/system/error_code.hpp>

namespace {

// The references every module of the library makes to Boost system's error
// categories at load.
[[maybe_unused]] const boost::system::error_category& g_systemCategory = boost::system::system_category();
[[maybe_unused]] const boost::system::error_category& g_genericCategory = boost::system::generic_category();

} // namespace
