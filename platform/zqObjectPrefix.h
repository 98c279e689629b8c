// The prefix of every machine-wide name this system makes: named shared
// memory, mutexes, events (and so the inter-process queues and heaps built
// on them) and the instance lock files.
//
// Read once, on first use, from the environment variable KVR_OBJECT_PREFIX.
// Unset or empty: no prefix, the names are exactly those of an installed
// system. Set: two runs with different prefixes share no name, so tests
// (and a second installation) can run beside a live gateway. A character
// other than a letter, digit, '-' or '_' in the value becomes '_'.
//
// Any thread; set the variable before the process starts (a child inherits
// its parent's prefix through the environment).
#ifndef KVR_PLATFORM_ZQOBJECTPREFIX_H
#define KVR_PLATFORM_ZQOBJECTPREFIX_H

#include <string>

// The prefix, "" when none.
const std::string& zqObjectPrefix();

// name as it is today when there is no prefix, else "<prefix>.<name>".
std::string zqPrefixedName(const std::string& name);

#endif
