// The registry, as a small key/value store of our own: one XML file per
// hive in the configuration directory (<program dir>/conf/registry.xml for
// HKEY_LOCAL_MACHINE, registry.user.xml for HKEY_CURRENT_USER), so installs
// and tests stay inside the product's folders.
//
// Keys are paths of key names separated by '\', compared ignoring case as
// the Windows registry does; values have a name, a type and text data
// (a DWORD is kept as its decimal text). Every change is written at once;
// the file is replaced whole, so a crash never leaves half a store.
//
// Threads: any thread; calls of one process are serialised, and a lock
// file serialises the processes that share a store.
#ifndef KVR_PLQMGUTILS_ZQREGISTRY_H
#define KVR_PLQMGUTILS_ZQREGISTRY_H

#include <string>

enum ZQRegHive { ZQ_HKEY_LOCAL_MACHINE = 0, ZQ_HKEY_CURRENT_USER = 1 };

// Value types, with the Windows numbers.
enum ZQRegType { ZQ_REG_SZ = 1, ZQ_REG_EXPAND_SZ = 2, ZQ_REG_DWORD = 4 };

// RegCreateKeyEx + RegSetValueEx: creates the missing keys of keyPath and
// sets the value (replacing one of the same name). False when the store
// cannot be read or written.
bool zqRegSetValue(ZQRegHive hive, const std::string& keyPath, const std::string& valueName, ZQRegType type,
                   const std::string& data);
// RegOpenKeyEx + RegQueryValueEx: false when the key or value is missing;
// type and data are written only on success.
bool zqRegQueryValue(ZQRegHive hive, const std::string& keyPath, const std::string& valueName, ZQRegType* type,
                     std::string* data);
// RegDeleteKey: deletes the subkey of keyPath, which must exist and have no
// subkeys of its own (its values go with it).
bool zqRegDeleteKey(ZQRegHive hive, const std::string& keyPath, const std::string& subkey);
// RegDeleteValue.
bool zqRegDeleteValue(ZQRegHive hive, const std::string& keyPath, const std::string& valueName);

// The folder that holds the store files; empty (the default) means
// <program dir>/conf. Set before other threads use the registry.
void zqRegSetStoreDir(const std::string& dir);

#endif
